// Leaks inside the system's c-ares, which gRPC's resolver uses: c-ares 1.18 keeps a few bytes of
// a host-name lookup that a closing channel ends. Only this binary's gRPC clients resolve names
// through it; the agent's own resolver (net/dns.cpp, tested in the net tests) stays checked.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
#endif
