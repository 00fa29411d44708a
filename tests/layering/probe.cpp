// One header seen from one layer: it compiles only where docs/layout.md lets
// that layer use the header (tests/CMakeLists.txt builds it on purpose).
#include VEK_PROBE_HEADER

int vek_probe = 0;
