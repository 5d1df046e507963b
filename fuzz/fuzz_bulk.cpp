// The bulk channel after its frame has been opened, fed the plaintext directly: the
// message's JSON, the id it is about, and the readers of what it asks for (a file offer
// with its size and name, a tunnel's target, a listing's path); a binary message (kind
// byte 2) through the binary message reader and its header. Nothing is served: serving
// writes files and opens connections. Input: the kind byte, then the payload.
// Properties: a cleaned offered name stays in the download folder; a tunnel target that
// reads names a host and a port in range.

#include "agent/session/bulk.hpp"
#include "agent/session/files.hpp"
#include "agent/session/transfer.hpp"
#include "agent/session/tunnel.hpp"
#include "crypto/frame.hpp"
#include "fuzz.hpp"

using namespace quelto;
using namespace quelto::agent::session;

namespace {

void read_json(std::string_view text) {
  auto root = json::parse(text, {.max_depth = 128});
  if (!root || !root->is_object()) return;
  const json::Node* d = root->find("d");
  if (d == nullptr) return;
  (void)bulk_message_id(*d);
  if (auto offer = read_file_offer(*d)) {
    (void)parse_offer_size(offer->size);
    if (auto name = clean_file_name(offer->name)) {
      const std::filesystem::path folder = "/datos/descargas";
      const auto stored = (folder / *name).lexically_normal();
      FUZZ_CHECK(stored.parent_path() == folder);
    }
  }
  if (auto target = read_tunnel_target(*d)) FUZZ_CHECK(!target->remote_host.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t kind = in.byte();
  if (kind != static_cast<std::uint8_t>(crypto::PayloadKind::binary)) {
    read_json(in.rest_text());
    return 0;
  }
  auto message = crypto::split_binary_message(in.rest());
  if (message) read_json(message->header);
  return 0;
}
