// Owner of the tests' precompiled header (see CMakeLists.txt); never run.
