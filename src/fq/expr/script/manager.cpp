/*
 * Runs one script in a Duktape interpreter and converts values between the host and the script.
 * Each Manager operation supplies an input step and a read step; Run places them around the
 * compiled script inside one protected call, so an error raised while pushing, running or
 * exporting comes back as a Result. HeapState links the allocator hooks, the timeout check and
 * Protected: Begin opens a call's budget, and the flags it clears stay readable until the next
 * Begin. Push carries host values in and Exporter carries script values out, both with a depth
 * limit.
 */
#include "fq/expr/script/manager.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "duktape.h"
#include "fq/base/format.h"

namespace fq::expr::script {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Values nested deeper than this do not cross the boundary: a script's object that refers to
// itself would otherwise recurse without end.
constexpr int kMaxDepth = 64;
// Entries of one exported value: an array's length is the script's to set, and an export builds
// host memory outside the interpreter's heap cap.
constexpr size_t kMaxExported = size_t{1} << 20;

// The interpreter's allocator state and the running call's deadline; the engine's user data.
struct HeapState {
  size_t cap = 0;
  size_t used = 0;
  bool refused = false;  // an allocation was refused since the call began
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  bool timed_out = false;

  // Must precede every entry into the engine that is to be timed. A `timed_out` left over from the
  // previous call would otherwise stop the new one at its first check.
  void Begin(std::chrono::nanoseconds budget) {
    refused = false;
    timed_out = false;
    deadline = SteadyClock::now() + budget;
  }
  // Lifts only the deadline. Both flags survive, because Protected reads `refused` after calling
  // this.
  void End() { deadline = SteadyClock::time_point::max(); }
};

// Every block carries its size in front so that the heap's total is exact.
constexpr size_t kHeader = alignof(std::max_align_t);

// Valid only for pointers handed out by Allocate or Reallocate. The header is one maximum
// alignment wide, so the engine's pointer stays as well aligned as malloc's own.
size_t& SizeOf(void* user) {
  return *reinterpret_cast<size_t*>(static_cast<char*>(user) - kHeader);
}

void* Allocate(void* udata, duk_size_t size) {
  auto* h = static_cast<HeapState*>(udata);
  // `used` never exceeds `cap`, so the subtraction cannot wrap, whereas `used + size` could. Only
  // the requested bytes count, not the header: with a 16-byte header, a request for 100 takes 116
  // from malloc and adds 100 to `used`.
  if (size > h->cap - h->used) {
    // A refusal need not fail the call: Duktape can collect garbage and ask again. Protected
    // therefore looks at this flag only when the call has failed as well.
    h->refused = true;
    return nullptr;
  }
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  h->used += size;
  *reinterpret_cast<size_t*>(base) = size;
  return base + kHeader;
}

void Release(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* h = static_cast<HeapState*>(udata);
  h->used -= SizeOf(ptr);
  std::free(static_cast<char*>(ptr) - kHeader);
}

void* Reallocate(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return Allocate(udata, size);
  auto* h = static_cast<HeapState*>(udata);
  const size_t old = SizeOf(ptr);
  // Only growth is checked against the cap. With cap 100, used 90 and a block of 20, growing to 35
  // needs 15 where 10 are free and is refused; shrinking always passes. After a refusal the old
  // block is still valid and still counted.
  if (size > old && size - old > h->cap - h->used) {
    h->refused = true;
    return nullptr;
  }
  auto* base = static_cast<char*>(std::realloc(static_cast<char*>(ptr) - kHeader, size + kHeader));
  if (base == nullptr) return nullptr;
  // Subtracting first keeps the unsigned sum in range, as `old` is part of `used`.
  h->used = h->used - old + size;
  *reinterpret_cast<size_t*>(base) = size;
  return base + kHeader;
}

// Reached only when the engine fails outside every protected call, which the manager never
// does; the engine cannot go on then.
void Fatal(void*, const char* msg) {
  std::fprintf(stderr, "script engine fatal error: %s\n", msg != nullptr ? msg : "");
  std::abort();
}

void Push(duk_context* ctx, const Value& v, int depth);

// Leaves one new object on the stack. ValueMap entries go through Push one level deeper; the other
// map type holds plain text, which needs no recursion.
template <class Map>
void PushObject(duk_context* ctx, const Map& m, int depth) {
  duk_push_object(ctx);
  for (const auto& [key, value] : m) {
    if constexpr (std::is_same_v<Map, ValueMap>) {
      Push(ctx, value, depth + 1);
    } else {
      duk_push_lstring(ctx, value.data(), value.size());
    }
    duk_put_prop_lstring(ctx, -2, key.data(), key.size());
  }
}

// Leaves exactly one value on the stack or raises an engine error, so it may run only inside a
// protected call. Text and bytes both become script strings.
void Push(duk_context* ctx, const Value& v, int depth) {
  // Each nesting level holds stack slots while its children are pushed, so room is reserved anew
  // at every level.
  duk_require_stack(ctx, 4);
  if (depth > kMaxDepth) {
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "value nested more than %d levels deep", kMaxDepth);
  }
  if (auto t = v.AsText()) {
    duk_push_lstring(ctx, t->data(), t->size());
  } else if (auto b = v.AsBytesView()) {
    duk_push_lstring(ctx, b->data(), b->size());
  } else if (v.IsTagged()) {
    // Tested before the boolean and number branches, so a tagged value that gets here crosses as
    // its formatted text.
    const std::string text = Sprintf("%v", v);
    duk_push_lstring(ctx, text.data(), text.size());
  } else if (auto flag = v.AsBool()) {
    duk_push_boolean(ctx, *flag ? 1 : 0);
  } else if (auto i = v.WidenSigned()) {
    // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993 arrives
    // as 9007199254740992.
    duk_push_number(ctx, static_cast<double>(*i));
  } else if (auto u = v.WidenUnsigned()) {
    duk_push_number(ctx, static_cast<double>(*u));
  } else if (auto f = v.WidenFloat()) {
    duk_push_number(ctx, *f);
  } else if (const auto* list = v.AsList()) {
    duk_push_array(ctx);
    for (size_t k = 0; k < list->size(); ++k) {
      Push(ctx, (*list)[k], depth + 1);
      duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
    }
  } else if (const auto* texts = v.AsTextList()) {
    duk_push_array(ctx);
    for (size_t k = 0; k < texts->size(); ++k) {
      duk_push_lstring(ctx, (*texts)[k].data(), (*texts)[k].size());
      duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
    }
  } else if (const auto* map = v.AsMap()) {
    PushObject(ctx, *map, depth);
  } else if (const auto* tmap = v.AsTextMap()) {
    PushObject(ctx, *tmap, depth);
  } else {
    duk_push_null(ctx);
  }
}

// Gives whole numbers back as integers: 3.0 becomes Int64 3, while 2.5, 1e300 and NaN stay
// Float64. The upper bound is exclusive because 2^63 does not fit in int64_t, while -2^63 does;
// casting a value outside the range would be undefined.
Value ExportNumber(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
      d < 9223372036854775808.0) {
    return Value::Int64(static_cast<int64_t>(d));
  }
  return Value::Float64(d);
}

// Use one Exporter per result: `entries` adds up over the whole tree, so many small containers
// reach the limit just as one large array does. Its errors are engine errors, so it too belongs
// inside a protected call.
struct Exporter {
  duk_context* ctx;
  size_t entries = 0;

  void Count() {
    if (++entries > kMaxExported) {
      (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "exported value has more than %d entries",
                      static_cast<int>(kMaxExported));
    }
  }

  Value Export(duk_idx_t idx, int depth) {
    // Makes the index absolute, since a relative one such as -1 would mean another slot once
    // something is pushed.
    idx = duk_normalize_index(ctx, idx);
    duk_require_stack(ctx, 4);
    if (depth > kMaxDepth) {
      (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "value nested more than %d levels deep",
                      kMaxDepth);
    }
    // Containers count as well as their elements: an array of three numbers uses four entries.
    Count();
    switch (duk_get_type(ctx, idx)) {
      case DUK_TYPE_NONE:
      case DUK_TYPE_UNDEFINED:
      case DUK_TYPE_NULL:
        return Value();
      case DUK_TYPE_BOOLEAN:
        return Value::Bool(duk_get_boolean(ctx, idx) != 0);
      case DUK_TYPE_NUMBER:
        return ExportNumber(duk_get_number(ctx, idx));
      case DUK_TYPE_STRING: {
        duk_size_t n = 0;
        const char* s = duk_get_lstring(ctx, idx, &n);
        return Value(std::string_view(s, n));
      }
      case DUK_TYPE_OBJECT:
        if (duk_is_array(ctx, idx)) return ExportArray(idx, depth);
        if (!duk_is_function(ctx, idx)) return ExportObject(idx, depth);
        [[fallthrough]];
      default: {
        // Functions, buffers and pointers cross as their text.
        duk_dup(ctx, idx);
        // The conversion replaces the stack slot it works on, so it is applied to the duplicate
        // and the original value stays as it was.
        duk_size_t n = 0;
        const char* s = duk_to_lstring(ctx, -1, &n);
        Value out(std::string_view(s, n));
        duk_pop(ctx);
        return out;
      }
    }
  }

  Value ExportArray(duk_idx_t idx, int depth) {
    const duk_size_t n = duk_get_length(ctx, idx);
    // Checked before the reserve, because a script can set a huge length without storing any
    // element. Holes in an array are exported as empty values.
    if (n > kMaxExported) {
      (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "exported value has more than %d entries",
                      static_cast<int>(kMaxExported));
    }
    ValueList list;
    list.reserve(n);
    for (duk_size_t k = 0; k < n; ++k) {
      duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(k));
      list.push_back(Export(-1, depth + 1));
      duk_pop(ctx);
    }
    return Value::List(std::move(list));
  }

  Value ExportObject(duk_idx_t idx, int depth) {
    return Value::Map(ExportMap(idx, depth));
  }

  // Visits own enumerable properties only, so nothing inherited from a prototype is exported.
  // Called directly for a top-level result, it does not count the map itself.
  ValueMap ExportMap(duk_idx_t idx, int depth) {
    ValueMap map;
    duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
    // Each step puts the key at -2 and the value at -1 above the enumerator. Both must be popped
    // before the next step, which expects the enumerator on top.
    while (duk_next(ctx, -1, 1) != 0) {
      duk_size_t n = 0;
      const char* key = duk_to_lstring(ctx, -2, &n);
      map.Set(std::string_view(key, n), Export(-1, depth + 1));
      duk_pop_2(ctx);
    }
    duk_pop(ctx);
    return map;
  }
};

bool IsPlainObject(duk_context* ctx, duk_idx_t idx) {
  return duk_get_type(ctx, idx) == DUK_TYPE_OBJECT && !duk_is_array(ctx, idx) &&
         !duk_is_function(ctx, idx);
}

constexpr const char* kScriptKey = "script";

}  // namespace

// The engine holds the address of `heap` as its user data, so an Impl must not move while `ctx`
// exists; Manager keeps it behind a unique_ptr.
struct Manager::Impl {
  std::string script;
  Limits limits;
  HeapState heap;
  duk_context* ctx = nullptr;
  std::optional<Error> compile_error;

  ~Impl() { Destroy(); }

  void Destroy() {
    if (ctx == nullptr) return;
    // Teardown enters the engine again, so it gets a budget of its own and drops a timeout left by
    // the failed call.
    heap.Begin(limits.time_budget);
    duk_destroy_heap(ctx);
    ctx = nullptr;
  }

  // Runs `body(ctx)` as one protected call under the time budget; an error the script throws
  // (or the body raises) comes back as the engine's text of it.
  template <class Body>
  Result<void> Protected(Body& body, bool renew_when_full = true) {
    // The context is null when an earlier renewal could not create a new interpreter.
    if (ctx == nullptr) return Errorf("the script engine could not be made");
    auto trampoline = [](duk_context* c, void* udata) -> duk_ret_t {
      (*static_cast<Body*>(udata))(c);
      return 0;
    };
    heap.Begin(limits.time_budget);
    // One result slot is requested, so exactly one value is on the stack afterwards, the error or
    // a placeholder, and the single pop below fits both cases.
    const duk_int_t rc = duk_safe_call(ctx, trampoline, &body, 0, 1);
    Result<void> out = Ok();
    if (rc != DUK_EXEC_SUCCESS) {
      // Turning the error into text can run script code, so it happens before End, under the same
      // deadline. The text is copied because popping, or destroying the heap, may free it.
      duk_size_t n = 0;
      const char* msg = duk_safe_to_lstring(ctx, -1, &n);
      out = std::unexpected(Error(std::string(msg, n)));
    }
    duk_pop(ctx);
    heap.End();
    // A call that failed on a full heap leaves globals that may hold it full; the next call
    // starts over in a fresh interpreter.
    if (!out && heap.refused && renew_when_full) {
      Destroy();
      if (auto made = Make(); !made) return std::unexpected(made.error());
    }
    return out;
  }

  Result<void> Make() {
    // The cap must be set first, as creating the heap already allocates through the hooks.
    heap.cap = limits.heap_bytes;
    heap.Begin(limits.time_budget);
    ctx = duk_create_heap(Allocate, Reallocate, Release, &heap, Fatal);
    heap.End();
    if (ctx == nullptr) {
      return Errorf("the script engine could not be made within a heap of %d bytes",
                    limits.heap_bytes);
    }
    compile_error.reset();
    auto setup = [this](duk_context* c) {
      duk_push_global_object(c);
      duk_del_prop_string(c, -1, "Duktape");
      duk_pop(c);
      duk_push_string(c, "");  // the script's file name
      // A syntax error is recorded and setup still ends normally, so New succeeds and Run reports
      // the error on each call. On success the function goes into the global stash, which script
      // code cannot reach.
      if (duk_pcompile_lstring_filename(c, 0, script.data(), script.size()) != 0) {
        duk_size_t n = 0;
        const char* msg = duk_safe_to_lstring(c, -1, &n);
        compile_error = Error(std::string(msg, n));
        duk_pop(c);
        return;
      }
      duk_push_global_stash(c);
      duk_swap_top(c, -2);
      duk_put_prop_string(c, -2, kScriptKey);
      duk_pop(c);
    };
    // Passing false stops a script that fills the heap during setup from recursing through Make
    // again. Other setup failures, such as running out of time, are kept like a compile error.
    if (auto r = Protected(setup, false); !r) compile_error = r.error();
    return Ok();
  }

  // Sets the inputs, runs the script and hands the result global to `read`, all within one
  // protected call; no global of that name is the error "returned object from script is nil".
  template <class Inputs, class Read>
  Result<void> Run(Inputs& inputs, const char* result, Read& read) {
    if (compile_error) return std::unexpected(*compile_error);
    bool found = false;
    auto body = [&](duk_context* c) {
      // Inputs are set before the script runs and overwrite what an earlier run left in those
      // globals.
      inputs(c);
      duk_push_global_stash(c);
      duk_get_prop_string(c, -1, kScriptKey);
      duk_call(c, 0);
      duk_pop_2(c);
      duk_push_global_object(c);
      if (!duk_has_prop_string(c, -1, result)) return;
      found = true;
      duk_get_prop_string(c, -1, result);
      read(c);
    };
    if (auto r = Protected(body); !r) return std::unexpected(r.error());
    if (!found) return std::unexpected(Error("returned object from script is nil"));
    return Ok();
  }

  // The truth of "pass" after a run with these inputs.
  template <class Inputs>
  Result<bool> Pass(Inputs& inputs) {
    bool pass = false;
    // Follows the script language's truth rules: 0, NaN, null and "" are false, while the text
    // "false" and an empty array are true.
    auto read = [&pass](duk_context* c) { pass = duk_to_boolean(c, -1) != 0; };
    if (auto r = Run(inputs, "pass", read); !r) return std::unexpected(r.error());
    return pass;
  }

  // The returned step keeps only a view of the line, so it must be used while the caller's text is
  // alive.
  auto LogInput(std::string_view line) {
    return [line](duk_context* c) {
      duk_push_lstring(c, line.data(), line.size());
      duk_put_global_string(c, "log");
    };
  }
};

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(std::string script, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  impl->limits = limits;
  if (auto r = impl->Make(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

const std::string& Manager::Script() const { return impl_->script; }
size_t Manager::HeapBytes() const { return impl_->heap.used; }

Result<std::string> Manager::Transform(std::string_view line) {
  auto in = impl_->LogInput(line);
  std::string out;
  // Any type is accepted and converted to text: a number 5 gives "5", a plain object normally
  // "[object Object]".
  auto read = [&out](duk_context* c) {
    duk_size_t n = 0;
    const char* s = duk_to_lstring(c, -1, &n);
    out.assign(s, n);
  };
  if (auto r = impl_->Run(in, "log", read); !r) return std::unexpected(r.error());
  return out;
}

Result<ValueMap> Manager::TransformToMap(std::string_view line) {
  auto in = impl_->LogInput(line);
  std::optional<ValueMap> map;
  Value other;
  auto read = [&](duk_context* c) {
    Exporter ex{c};
    // A script that leaves "log" as a string ends in the other branch, whose exported value is
    // kept for the error message.
    if (IsPlainObject(c, -1)) {
      map = ex.ExportMap(-1, 0);
    } else {
      other = ex.Export(-1, 0);
    }
  };
  if (auto r = impl_->Run(in, "log", read); !r) return std::unexpected(r.error());
  if (!map) return Errorf("failed to cast value %+v to map[string]any", other);
  return std::move(*map);
}

Result<bool> Manager::FilterLog(std::string_view line) {
  auto in = impl_->LogInput(line);
  return impl_->Pass(in);
}

Result<ValueMap> Manager::Enrichment(std::string_view line, const ValueMap& tags) {
  auto log = impl_->LogInput(line);
  auto in = [&](duk_context* c) {
    log(c);
    // The tags are copied into a script object, so changes the script makes to them do not reach
    // the caller's map; only "newTags" is read back.
    PushObject(c, tags, 0);
    duk_put_global_string(c, "tags");
  };
  std::optional<ValueMap> map;
  auto read = [&map](duk_context* c) {
    if (IsPlainObject(c, -1)) map = Exporter{c}.ExportMap(-1, 0);
  };
  if (auto r = impl_->Run(in, "newTags", read); !r) return std::unexpected(r.error());
  if (!map) {
    return std::unexpected(Error("returned new tags are not of map[string]interface{} type"));
  }
  return std::move(*map);
}

Result<bool> Manager::FilterItem(const ValueMap& item) {
  auto in = [&item](duk_context* c) {
    PushObject(c, item, 0);
    duk_put_global_string(c, "item");
  };
  return impl_->Pass(in);
}

}  // namespace fq::expr::script

// The engine asks this at its interrupt points whether the running call is out of time. Once it
// said yes it keeps saying so until the call is over, so that no catch in the script resumes.
extern "C" duk_bool_t fq_duk_exec_timeout_check(void* udata) {
  // Receives the user data given to duk_create_heap, which is the HeapState of the manager whose
  // call is running.
  auto* h = static_cast<fq::expr::script::HeapState*>(udata);
  if (h == nullptr) return 0;
  if (h->timed_out) return 1;
  if (std::chrono::steady_clock::now() < h->deadline) return 0;
  h->timed_out = true;
  return 1;
}
