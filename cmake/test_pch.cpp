// Holds the tests' precompiled header; nothing to compile of its own.
