// ICU's data library without data: the binary wheel carries this in place of ICU's (30 MB), under
// the same name. It holds a valid common data package of no entries. The module needs none of ICU's
// data: the character properties and case mappings it uses (u_charType, u_hasBinaryProperty,
// u_isalpha, ucasemap_utf8ToUpper and ucasemap_utf8ToLower in the root locale) are tables compiled
// into ICU's common library. A lookup of anything else finds no entry and fails with an ICU error.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace {

// An ICU data package: a 4-byte prefix (header size, two magic bytes), UDataInfo, the header padded
// to header_size bytes, then the package's table of contents: an entry count, here 0.
struct EmptyCommonData {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  uint8_t padding[8];
  uint32_t entry_count;
  uint32_t reserved;
};
static_assert(sizeof(EmptyCommonData) == 40 && offsetof(EmptyCommonData, entry_count) == 32);

}  // namespace

// The name ICU's common library looks the package up by (icudt<major>_dat).
extern "C" {
extern const EmptyCommonData U_ICUDATA_ENTRY_POINT;
alignas(16) const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, U_SIZEOF_UCHAR, 0,
     {'C', 'm', 'n', 'D'}, {1, 0, 0, 0}, {0, 0, 0, 0}},
    {},
    0,
    0,
};
}
