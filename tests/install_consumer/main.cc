// A host built against the installed package: includes the chief headers and
// calls one function of each family.
#include <cstdio>

#include "buffer/DCHelper.h"
#include "buffer/udc_mutex.h"
#include "dc/db_access.h"
#include "volumes/DCHelper.h"

int main() {
    fsf_fid f{};
    char hex[49];
    std::printf("%s %d\n", fid2hex(&f, hex), GetFileType(0x4000));
    return GetFileType(0x4000) == 1 ? 0 : 1;
}
