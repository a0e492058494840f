// Compiles the shared precompiled header that the project's targets reuse.
