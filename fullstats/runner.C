// The runner: a local run of the full-statistics command as a compiled program. The command line
// is parsed in Python, which hands it over here already checked.
#include "pool.h"
int main() { return 0; }
