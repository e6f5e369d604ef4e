// Compiled only to make the test framework's precompiled header
// (cmake/HalvornTesting.cmake) that every test program reuses.
