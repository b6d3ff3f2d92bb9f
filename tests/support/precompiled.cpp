// The translation unit that builds the test programs' shared precompiled header (its headers are
// listed in tests/CMakeLists.txt); it holds no code of its own.
