// The received-name check alone, through the real receive: a station offers
// one file under any 11-byte name field. A name that is acceptable (not
// empty, not "." or "..", no '/', '\' or ':', no control character) must
// arrive under exactly that name inside the target directory; any other must
// be refused as a file that cannot be created, before any block is
// written, and nothing may appear anywhere.
#include <string>

#include "fuzz/harness.h"

using namespace tvk;
using namespace tvk::fuzz;

namespace {

bool acceptable(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    bytes field = in.take(11);
    field.resize(11, ' ');
    const bytes content = in.take(64);
    scratch &s = scratch::get();
    s.clear();

    int32_t r;
    std::string name;
    {
        line_session ls(settings(500, 1));
        emu::station_config sc;
        sc.id = "NAME01";
        emu::served_file f;
        f.name_field = std::string(field.begin(), field.end());
        f.data = content;
        name = emu::name_from_field(*f.name_field);
        f.name = name;
        sc.files.push_back(f);
        ls.emu.add_station(sc);
        tvk_rcvprm prm{{'N', 'A', 'M', 'E', '0', '1'}, {0, 0}, 0, 1, 0};
        r = tvk_filerecv(s.in.c_str(), &prm);
        check_error_word(r);
    }
    const std::vector<std::string> got = entries(s.in);
    FUZZ_CHECK(entries(s.jail) == std::vector<std::string>{"in"}, "nothing beside the target directory");
    if (acceptable(name)) {
        FUZZ_CHECK(r == 0, "an acceptable name '" + name + "' is received");
        FUZZ_CHECK(got == std::vector<std::string>{name}, "the file arrives under its own name");
        FUZZ_CHECK(read_whole(s.in / name) == content, "with its content");
    } else {
        FUZZ_CHECK(r == -1, "a refused name fails the call");
        FUZZ_CHECK((tvk_geterrinf() & TVK_ERR_FOPEN) != 0, "as a file that cannot be created");
        // Refused at the header, before a block is written: a name that got
        // as far as a write and only failed there (the system refusing to
        // rename onto "..", say) was let through.
        FUZZ_CHECK((tvk_geterrinf() & TVK_ERR_FREAD) == 0, "refused before any block is written");
        FUZZ_CHECK(got.empty(), "and nothing is left in the directory");
    }
    return 0;
}
