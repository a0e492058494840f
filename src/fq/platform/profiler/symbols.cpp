/*
 * Turns code addresses of the running process into readable function names. The single Symbolizer
 * is filled on first use: it asks the dynamic linker where the executable is loaded, maps the file
 * behind /proc/self/exe and copies its function symbols into a vector sorted by start. A lookup
 * searches that vector first and falls back to dladdr for shared libraries and misses. The vector
 * holds addresses without the load bias, so a lookup subtracts the bias before searching and adds
 * it back to the result.
 */
#include "fq/platform/profiler/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fq::platform::profiler {

namespace {

// The main program's load bias and mapped range, from the dynamic linker.
struct MainObject {
  uintptr_t bias = 0;
  // With start at the maximum and end at 0, a program without loadable segments leaves end below
  // start, which the constructor takes as no range.
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
};

// The range runs from the lowest segment start to the highest segment end, gaps included: with
// bias 0x5000, segments at 0 (size 0x1000) and 0x2000 (size 0x800) give 0x5000 to 0x7800.
int FindMain(dl_phdr_info* info, size_t, void* data) {
  auto* main = static_cast<MainObject*>(data);
  main->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    main->start = std::min<uintptr_t>(main->start, info->dlpi_addr + ph.p_vaddr);
    main->end = std::max<uintptr_t>(main->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  // A nonzero result stops dl_iterate_phdr, so the libraries that follow cannot overwrite the
  // program's values.
  return 1;  // the first object is the program itself
}

// A read-only view of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // The mapping outlives the descriptor, which is closed below in either case.
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  // A copy would unmap the same range twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `n` bytes at `offset`, or null when the file is shorter.
  const char* At(uint64_t offset, uint64_t n) const {
    // Subtracting instead of adding keeps a corrupt offset from wrapping around: with size_ 100,
    // offset 90 and n 20, 20 > 10 gives null.
    if (data_ == nullptr || offset > size_ || n > size_ - offset) return nullptr;
    return data_ + offset;
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  // The buffer comes from malloc, so it is copied and then released with free.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);
  return text;
}

const Symbolizer& Symbolizer::Self() {
  static const Symbolizer self;
  return self;
}

Symbolizer::Symbolizer() {
  MainObject main;
  dl_iterate_phdr(FindMain, &main);
  bias_ = main.bias;
  if (main.end > main.start) {
    exe_start_ = main.start;
    exe_end_ = main.end;
  }
  std::error_code ec;
  exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();

  // A malformed or stripped file leaves the table empty: the dynamic linker still answers.
  MappedFile file("/proc/self/exe");
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.At(0, sizeof(Elf64_Ehdr)));
  // The entry size must match Elf64_Shdr, because the sections are indexed as an array of it.
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr)) {
    return;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(
      file.At(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)));
  if (sections == nullptr) return;
  // The full table when the file has one, else the dynamic one.
  const Elf64_Shdr* table = nullptr;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_SYMTAB) table = &sections[i];
  }
  for (int i = 0; table == nullptr && i < eh->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_DYNSYM) table = &sections[i];
  }
  // sh_link is the index of the section holding this table's names, checked before it is used.
  if (table == nullptr || table->sh_link >= eh->e_shnum) return;
  const Elf64_Shdr& strings = sections[table->sh_link];
  const char* names = file.At(strings.sh_offset, strings.sh_size);
  const auto count = table->sh_size / sizeof(Elf64_Sym);
  const auto* syms =
      reinterpret_cast<const Elf64_Sym*>(file.At(table->sh_offset, count * sizeof(Elf64_Sym)));
  if (names == nullptr || syms == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) {
    const auto& s = syms[i];
    // Functions imported from elsewhere have value 0 and so no address here.
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= strings.sh_size) {
      continue;
    }
    const char* name = names + s.st_name;
    // A name with no terminator before the table's end would make Demangle read past it.
    if (::strnlen(name, strings.sh_size - s.st_name) == strings.sh_size - s.st_name) continue;
    functions_.push_back({s.st_value, s.st_size, Demangle(name)});
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
}

std::optional<Symbol> Symbolizer::Lookup(uintptr_t address) const {
  if (address >= exe_start_ && address < exe_end_ && !functions_.empty()) {
    const uintptr_t rel = address - bias_;
    // upper_bound finds the first function starting after rel, so the candidate is the one before
    // it. With functions at 100 and 200, each of size 50, 120 belongs to the first, while 170 lies
    // in a gap and goes on to dladdr.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), rel,
                               [](uintptr_t a, const Function& f) { return a < f.start; });
    if (it != functions_.begin()) {
      --it;
      // A symbol without a size covers the addresses up to the next one.
      if (it->size == 0 || rel < it->start + it->size) {
        return Symbol{it->name, it->start + bias_, exe_path_};
      }
    }
  }
  Dl_info info{};
  // dladdr can succeed with only the library known, so the symbol name is checked separately.
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return Symbol{Demangle(info.dli_sname), reinterpret_cast<uintptr_t>(info.dli_saddr),
                  info.dli_fname != nullptr ? info.dli_fname : ""};
  }
  return std::nullopt;
}

}  // namespace fq::platform::profiler
