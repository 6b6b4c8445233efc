// nfce-routes: prints the server's route table, one route a line, fields apart by tabs:
//
//   METHOD  PATTERN  TYPES  AUTH
//
// TYPES holds one letter per path parameter (I integer, D float, B Boolean, S text), "-" when
// the route has none; AUTH is "basic" (the devices' credentials open it), "status" (only the technician's) or "none". Scripts that walk every route (the injection
// scan of tests/security) read the table from here instead of keeping a copy.
#include <iostream>

#include "api/router.h"

int main() {
    for (const Route& r : ApiRoutes())
        std::cout << r.method << '\t' << r.pattern << '\t' << (r.types.empty() ? "-" : r.types) << '\t'
                  << (r.auth == Auth::None ? "none" : r.auth == Auth::Status ? "status" : "basic") << '\n';
    return 0;
}
