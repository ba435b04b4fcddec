// Test-only library that a pass plug-in depends on and finds beside itself ($ORIGIN).
extern "C" __attribute__((visibility("default"))) const char* norvik_test_dep_name() {
  return "renamed through a dependency";
}
