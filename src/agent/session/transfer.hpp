#pragma once
// File transfer in both directions over the bulk channel, for one session.
//
// Receiving: an offer is accepted under a clean, free name in the download folder; the
// chunks are written to "<name>.parcial", acknowledged every eighth chunk, and the file
// takes its final name only when its size and SHA-256 digest match the offer.
// Sending: a requested file is offered with its size and digest, then sent in chunks of
// 16384 bytes with at most 16 unacknowledged; each `file.ack` frees 8 places.
//
// The operations run on the session's service loop, one bulk message at a time. Opening,
// hashing and reading files to send run on the file executor instead, so a large or slow
// file never holds the loop's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/bulk_item.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace quelto::agent::session {

inline constexpr std::size_t kOutgoingChunkSize = 16384;
inline constexpr std::uint32_t kOutgoingWindow = 16;
inline constexpr std::uint32_t kChunksPerAck = 8;

// The payload of a viewer's `file.offer`.
struct FileOffer {
  std::string transfer_id;
  std::string name;
  std::string size;  // decimal text
  std::string hash;  // standard Base64 of the SHA-256 digest
  std::uint32_t chunk_size = 0;
  std::string purpose;
  std::optional<std::string> dest_path;
};

// Reads `d` of a `file.offer` (object or array form; unknown members ignored).
Result<FileOffer> read_file_offer(const json::Node& d);

// The offer's size text as a number: optional "+" and digits; anything else, or a value
// beyond 64 bits, is 0.
std::uint64_t parse_offer_size(std::string_view text);

class FileTransfers;

namespace detail {
// Test seam: records an outgoing transfer of `path` as if its first `offset` bytes had
// already been sent and acknowledged, without reading the file for its digest (so tests
// can reach offsets beyond 4 GiB in sparse files).
Status start_outgoing_at(FileTransfers& transfers, const std::string& transfer_id, const std::string& path,
                         std::uint64_t offset);
}  // namespace detail

class FileTransfers {
 public:
  // `data_dir`: the agent's data directory, whose files are never sent.
  // `download_dir`: where received files go (created on the first offer).
  // `file_io`: where blocking reads of files to send run (not the service loop's thread).
  FileTransfers(std::filesystem::path data_dir, std::filesystem::path download_dir,
                boost::asio::any_io_executor file_io);
  ~FileTransfers();
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  const std::filesystem::path& download_dir() const { return download_dir_; }

  // ---- receiving ----
  // The `file.accept` answer: accepted, or refused with a reason.
  BulkMessage accept_file_offer(const FileOffer& offer);
  // Nothing, a `file.ack`, or an error; on an error the incoming transfer is dropped and
  // its partial file deleted (an outgoing one of the same id goes on).
  Result<std::optional<BulkMessage>> receive_file_chunk(std::string_view transfer_id,
                                                        std::span<const std::uint8_t> bytes);
  // The `file.complete` answer to the viewer's `file.complete`.
  BulkMessage finish_incoming_file(std::string_view transfer_id);
  bool has_incoming(std::string_view transfer_id) const;

  // Drops the transfer of that id in either direction; an incoming one loses its partial file.
  void cancel_transfer(std::string_view transfer_id);
  // Drops only the outgoing transfer of that id (the tables are independent: a failure on
  // the sending side leaves a push under the same id alone).
  void cancel_outgoing(std::string_view transfer_id);

  // ---- sending ----
  // The `file.offer` for the file at `path`, or an error (nothing is recorded then).
  boost::asio::awaitable<Result<BulkMessage>> offer_local_file(std::string transfer_id, std::string path);
  // The chunks the window allows, then `file.complete` after the last. On an error the
  // transfer is dropped: nothing of it may stay half sent.
  boost::asio::awaitable<Result<std::vector<BulkItem>>> pump_outgoing_file(std::string transfer_id);
  // A `file.ack`: frees 8 places in the window and sends on.
  boost::asio::awaitable<Result<std::vector<BulkItem>>> handle_file_ack(std::string transfer_id);
  bool has_outgoing(std::string_view transfer_id) const;

  struct Incoming;
  struct Outgoing;

 private:
  friend Status detail::start_outgoing_at(FileTransfers&, const std::string&, const std::string&, std::uint64_t);

  using IncomingTable = std::map<std::string, std::unique_ptr<Incoming>, std::less<>>;

  bool name_held(const std::filesystem::path& path) const;
  // Removes the transfer and deletes its partial file.
  void drop_incoming(IncomingTable::iterator it);
  Result<std::filesystem::path> reserve_final_path(const FileOffer& offer);
  BulkMessage store_finished(std::string_view transfer_id, Incoming& transfer);
  std::vector<BulkItem> complete_outgoing(const std::string& transfer_id);

  std::filesystem::path data_dir_;
  std::filesystem::path download_dir_;
  boost::asio::any_io_executor file_io_;
  IncomingTable incoming_;
  std::map<std::string, std::unique_ptr<Outgoing>, std::less<>> outgoing_;
};

}  // namespace quelto::agent::session
