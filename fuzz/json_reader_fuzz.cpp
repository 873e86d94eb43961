// Feeds arbitrary bytes to the request body reader and checks that it never
// crashes, and that whatever the JSON writer writes reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/utf8.h"

using namespace streamrec;

namespace {

// What the writer promises to keep of arbitrary bytes: every well-formed
// rune, and U+FFFD for each byte that is not.
std::string wellFormed(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune r = decodeRune(text, pos);
    appendRune(out, r.rune == kInvalidRune ? kReplacementRune : r.rune);
    pos += r.size;
  }
  return out;
}

void checkRoundTrip(std::string_view value) {
  JsonMap map;
  map.set("stream", value).setInteger("n", 1);
  std::string read;
  const JsonField fields[] = {{"stream", &read}};
  if (!readJsonFields(map.encode(), fields)) std::abort();
  if (read != wellFormed(value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string stream, camera;
  const JsonField fields[] = {{"stream", &stream}, {"cameraid", &camera}};
  (void)readJsonFields(input, fields);

  checkRoundTrip(stream);  // what the reader gives back is well-formed
  checkRoundTrip(input);   // arbitrary bytes through the writer
  return 0;
}
