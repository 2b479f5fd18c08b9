// A module "a" that uses module "b": the include check passes only when "a"
// names "b" among the modules it uses.
#include "pkg/b/b.h"

int UseB() { return B(); }
