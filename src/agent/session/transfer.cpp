#include "agent/session/transfer.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <type_traits>

#include "agent/session/bulk_text.hpp"
#include "agent/session/files.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace quelto::agent::session {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quelto_agent::session::transfer";

struct FileTransfers::Incoming {
  std::filesystem::path final_path;
  std::filesystem::path partial_path;
  std::string announced_hash;
  platform::File file;
  std::uint64_t expected_size = 0;
  std::uint64_t received = 0;
  crypto_hash_sha256_state hasher{};
  std::uint32_t chunks_since_ack = 0;
};

struct FileTransfers::Outgoing {
  std::string name;
  std::shared_ptr<platform::File> file;  // shared with a read running on the file executor
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t next_seq = 0;
  std::uint32_t in_flight = 0;
};

namespace {

constexpr std::string_view kUnusableName = "el nombre del archivo no es utilizable";
constexpr std::size_t kDigestBufferSize = 65536;

// The work as a coroutine of its own: its frame owns the work (a capturing lambda
// coroutine would outlive its captures).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> perform(F work) {
  co_return work();
}

// Runs blocking work on `executor` and resumes the caller on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor executor, F work) {
  auto out = co_await asio::co_spawn(executor, perform(std::move(work)), asio::use_awaitable);
  co_return std::move(*out);
}

std::string digest_base64(crypto_hash_sha256_state& state) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return base64::encode(digest);
}

BulkMessage accept_refused(const std::string& id, std::string_view reason) {
  return {"file.accept", {{"transfer_id", id}, {"accepted", false}, {"reason", reason}}};
}

BulkMessage complete_failed(std::string_view id, std::string_view reason) {
  return {"file.complete", {{"transfer_id", id}, {"ok", false}, {"reason", reason}}};
}

BulkMessage complete_ok(std::string_view id, const std::string& saved_as) {
  return {"file.complete", {{"transfer_id", id}, {"ok", true}, {"saved_as", saved_as}}};
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool is_within(const std::filesystem::path& p, const std::filesystem::path& dir) {
  const auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

std::filesystem::path canonical_or_lexical(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

std::string announced_name(const std::string& path) {
  const auto name = std::filesystem::path(path).filename();
  if (name.empty() || name == "." || name == "..") return "archivo";
  return lossy_utf8(name.string());
}

struct OpenedForSending {
  std::shared_ptr<platform::File> file;
  std::uint64_t size = 0;
  std::string hash;
};

// Opens the file to send and checks what it is: a regular file outside the agent's own
// data (the download folder excepted, where the viewer's own files land).
Result<std::shared_ptr<platform::File>> open_for_sending(const std::string& path, const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& download_dir) {
  const auto cannot_open = [&](Error e) { return fail(std::move(e).context(fmt::format("no se pudo abrir {}", path))); };
  auto file = platform::File::open_regular_for_reading(path);
  if (!file) return cannot_open(file.error());
  if (auto real = file->resolved_path()) {
    if (is_within(*real, canonical_or_lexical(data_dir)) && !is_within(*real, canonical_or_lexical(download_dir))) {
      return cannot_open(Error("es un archivo del agente y no se comparte"));
    }
  } else {
    return cannot_open(real.error());
  }
  return std::make_shared<platform::File>(std::move(*file));
}

Result<std::string> digest_of(platform::File& file) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> buffer(kDigestBufferSize, 0);
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), *n);
  }
  if (auto r = file.rewind(); !r) return fail(r.error());
  return digest_base64(state);
}

Result<OpenedForSending> open_and_digest(const std::string& path, const std::filesystem::path& data_dir,
                                         const std::filesystem::path& download_dir) {
  auto file = open_for_sending(path, data_dir, download_dir);
  if (!file) return fail(file.error());
  auto size = (*file)->size();
  if (!size) return fail(size.error());
  auto hash = digest_of(**file);
  if (!hash) return fail(hash.error());
  return OpenedForSending{std::move(*file), *size, std::move(*hash)};
}

struct ChunkRead {
  std::vector<std::vector<std::uint8_t>> chunks;
  bool ended_early = false;  // a read gave nothing before the announced size
};

// Reads up to `count` chunks from `offset`, never past `size`.
Result<ChunkRead> read_chunks(platform::File& file, std::uint64_t offset, std::uint64_t size, std::uint32_t count) {
  ChunkRead out;
  for (std::uint32_t i = 0; i < count && offset < size; ++i) {
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kOutgoingChunkSize, size - offset)), 0);
    auto n = file.read_at(offset, chunk);
    if (!n) return fail(n.error());
    if (*n == 0) {
      out.ended_early = true;
      break;
    }
    chunk.resize(*n);
    offset += *n;
    out.chunks.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- offers

Result<FileOffer> read_file_offer(const json::Node& d) {
  static constexpr std::array<std::string_view, 7> kNames{"transfer_id", "name", "size", "hash",
                                                          "chunk_size",  "purpose", "dest_path"};
  if (!d.is_object() && !d.is_array()) return fail(json::invalid_type(d, "struct FileOffer", ""));
  auto record = json::Record::read(d, kNames);
  if (!record) return fail(record.error());
  FileOffer offer;
  auto id = record->string(0);
  if (!id) return fail(id.error());
  auto name = record->string(1);
  if (!name) return fail(name.error());
  auto size = record->string(2);
  if (!size) return fail(size.error());
  auto hash = record->string(3);
  if (!hash) return fail(hash.error());
  auto chunk = record->integer<std::uint32_t>(4);
  if (!chunk) return fail(chunk.error());
  offer.transfer_id = std::move(*id);
  offer.name = std::move(*name);
  offer.size = std::move(*size);
  offer.hash = std::move(*hash);
  offer.chunk_size = *chunk;
  // "purpose" may be absent, but not null.
  if (const json::Node* purpose = record->get(5)) {
    auto p = json::read_string(*purpose, "purpose");
    if (!p) return fail(p.error());
    offer.purpose = std::move(*p);
  }
  auto dest = record->opt_string(6);
  if (!dest) return fail(dest.error());
  offer.dest_path = std::move(*dest);
  return offer;
}

std::uint64_t parse_offer_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// ---------------------------------------------------------------- receiving

FileTransfers::FileTransfers(std::filesystem::path data_dir, std::filesystem::path download_dir,
                             asio::any_io_executor file_io)
    : data_dir_(std::move(data_dir)), download_dir_(std::move(download_dir)), file_io_(std::move(file_io)) {}

FileTransfers::~FileTransfers() = default;

bool FileTransfers::name_held(const std::filesystem::path& path) const {
  return std::any_of(incoming_.begin(), incoming_.end(), [&](const auto& entry) {
    return entry.second->final_path == path || entry.second->partial_path == path;
  });
}

Result<std::filesystem::path> FileTransfers::reserve_final_path(const FileOffer& offer) {
  const auto cleaned = clean_file_name(offer.name);
  if (!cleaned) return fail(std::string(kUnusableName));
  if (auto made = platform::create_agent_folder(data_dir_, download_dir_); !made) {
    return fail(std::move(made.error()).context(fmt::format("creando {}", download_dir_.string())));
  }
  return pick_free_name(download_dir_, *cleaned, [this](const std::filesystem::path& p) { return name_held(p); });
}

BulkMessage FileTransfers::accept_file_offer(const FileOffer& offer) {
  auto final_path = reserve_final_path(offer);
  if (!final_path) {
    log::warn(kTarget, "nombre de archivo rechazado",
              {log::field("nombre", offer.name), log::field("error", final_path.error().to_string())});
    return accept_refused(offer.transfer_id, kUnusableName);
  }
  // The partial name was free when the name was picked; creating it exclusively makes sure
  // nothing that appeared since is ever truncated.
  const auto partial_path = partial_path_of(*final_path);
  auto file = platform::File::create_new(partial_path);
  if (!file) {
    log::warn(kTarget, "no se pudo crear el archivo",
              {log::field("ruta", partial_path.string()), log::field("error", file.error().to_string())});
    return accept_refused(offer.transfer_id, "no se pudo crear el archivo en el destino");
  }
  log::info(kTarget, "aceptando un archivo",
            {log::field("transfer", offer.transfer_id), log::field("nombre", offer.name),
             log::field("destino", final_path->string())});

  auto transfer = std::make_unique<Incoming>();
  transfer->final_path = std::move(*final_path);
  transfer->partial_path = partial_path;
  transfer->announced_hash = offer.hash;
  transfer->file = std::move(*file);
  transfer->expected_size = parse_offer_size(offer.size);
  crypto_hash_sha256_init(&transfer->hasher);
  // A transfer replaced under the same id keeps its partial file on disk.
  incoming_.insert_or_assign(offer.transfer_id, std::move(transfer));
  return {"file.accept", {{"transfer_id", offer.transfer_id}, {"accepted", true}, {"resume_from", 0}}};
}

Result<std::optional<BulkMessage>> FileTransfers::receive_file_chunk(std::string_view transfer_id,
                                                                     std::span<const std::uint8_t> bytes) {
  const auto it = incoming_.find(transfer_id);
  if (it == incoming_.end()) return std::optional<BulkMessage>{};
  Incoming& t = *it->second;
  if (bytes.size() > t.expected_size - t.received) {
    drop_incoming(it);
    return fail(fmt::format("el archivo {} mandó más bytes de los que prometió", transfer_id));
  }
  if (auto written = t.file.write_all(bytes); !written) {
    // Some bytes may be on disk already: the file can no longer match what was offered.
    auto error = std::move(written.error()).context("escribiendo el chunk");
    drop_incoming(it);
    return fail(std::move(error));
  }
  crypto_hash_sha256_update(&t.hasher, bytes.data(), bytes.size());
  t.received += bytes.size();
  if (++t.chunks_since_ack < kChunksPerAck) return std::optional<BulkMessage>{};
  t.chunks_since_ack = 0;
  return std::optional<BulkMessage>(BulkMessage{
      "file.ack",
      {{"transfer_id", transfer_id}, {"received_bytes", std::to_string(t.received)}, {"window", kOutgoingWindow}}});
}

BulkMessage FileTransfers::finish_incoming_file(std::string_view transfer_id) {
  const auto it = incoming_.find(transfer_id);
  if (it == incoming_.end()) return complete_failed(transfer_id, "no hay ninguna transferencia con ese id");
  std::unique_ptr<Incoming> transfer = std::move(it->second);
  incoming_.erase(it);
  transfer->file.close();
  const bool good =
      digest_base64(transfer->hasher) == transfer->announced_hash && transfer->received == transfer->expected_size;
  if (good) return store_finished(transfer_id, *transfer);
  remove_quietly(transfer->partial_path);
  log::warn(kTarget, "el archivo llegó incompleto o corrupto", {log::field("transfer", transfer_id)});
  return complete_failed(transfer_id, "el contenido no coincide con lo que se anunció");
}

BulkMessage FileTransfers::store_finished(std::string_view transfer_id, Incoming& transfer) {
  auto renamed = platform::rename_no_replace(transfer.partial_path, transfer.final_path);
  if (!renamed) {
    // Something took the final name meanwhile: never replace it, take the next free name.
    const auto cleaned = transfer.final_path.filename().string();
    if (auto other = pick_free_name(transfer.final_path.parent_path(), cleaned,
                                    [this](const std::filesystem::path& p) { return name_held(p); })) {
      if (platform::rename_no_replace(transfer.partial_path, *other)) {
        transfer.final_path = std::move(*other);
        renamed = {};
      }
    }
  }
  if (!renamed) {
    log::warn(kTarget, "no se pudo renombrar el archivo terminado", {log::field("error", renamed.error().to_string())});
    return complete_failed(transfer_id, "no se pudo guardar el archivo");
  }
  const std::string saved_as = lossy_utf8(transfer.final_path.filename().string());
  log::info(kTarget, "archivo recibido",
            {log::field("transfer", transfer_id), log::field("guardado", saved_as),
             log::field("bytes", transfer.received)});
  return complete_ok(transfer_id, saved_as);
}

bool FileTransfers::has_incoming(std::string_view transfer_id) const { return incoming_.contains(transfer_id); }

void FileTransfers::drop_incoming(IncomingTable::iterator it) {
  const auto partial = it->second->partial_path;
  incoming_.erase(it);  // the file closes with its entry, before its name goes
  remove_quietly(partial);
}

void FileTransfers::cancel_transfer(std::string_view transfer_id) {
  if (const auto it = incoming_.find(transfer_id); it != incoming_.end()) drop_incoming(it);
  cancel_outgoing(transfer_id);
}

void FileTransfers::cancel_outgoing(std::string_view transfer_id) {
  if (const auto it = outgoing_.find(transfer_id); it != outgoing_.end()) outgoing_.erase(it);
}

// ---------------------------------------------------------------- sending

asio::awaitable<Result<BulkMessage>> FileTransfers::offer_local_file(std::string transfer_id, std::string path) {
  // A named closure: this compiler destroys a closure temporary of a co_await twice.
  auto open_job = [path, data = data_dir_, downloads = download_dir_] { return open_and_digest(path, data, downloads); };
  auto opened = co_await run_blocking(file_io_, std::move(open_job));
  if (!opened) co_return fail(opened.error());
  auto transfer = std::make_unique<Outgoing>();
  transfer->name = announced_name(path);
  transfer->file = std::move(opened->file);
  transfer->size = opened->size;
  BulkMessage offer{"file.offer",
                    {{"transfer_id", transfer_id},
                     {"name", transfer->name},
                     {"size", std::to_string(opened->size)},
                     {"hash", opened->hash},
                     {"chunk_size", kOutgoingChunkSize},
                     {"purpose", "transfer"}}};
  outgoing_.insert_or_assign(std::move(transfer_id), std::move(transfer));
  co_return offer;
}

std::vector<BulkItem> FileTransfers::complete_outgoing(const std::string& transfer_id) {
  const auto it = outgoing_.find(transfer_id);
  std::vector<BulkItem> items;
  items.push_back(BulkItem::message(complete_ok(transfer_id, it->second->name)));
  outgoing_.erase(it);
  return items;
}

asio::awaitable<Result<std::vector<BulkItem>>> FileTransfers::pump_outgoing_file(std::string transfer_id) {
  std::vector<BulkItem> items;
  auto it = outgoing_.find(transfer_id);
  if (it == outgoing_.end()) co_return items;
  const std::uint32_t room = kOutgoingWindow - std::min(it->second->in_flight, kOutgoingWindow);
  if (room > 0 && it->second->offset < it->second->size) {
    auto read_job = [file = it->second->file, offset = it->second->offset, size = it->second->size, room] {
      return read_chunks(*file, offset, size, room);
    };
    auto read = co_await run_blocking(file_io_, std::move(read_job));
    // The table may have changed only through this call, but look again all the same.
    it = outgoing_.find(transfer_id);
    if (it == outgoing_.end()) co_return std::vector<BulkItem>{};
    if (!read || read->ended_early) {
      outgoing_.erase(it);
      if (!read) co_return fail(std::move(read.error()).context("leyendo el archivo"));
      co_return fail("el archivo se acortó mientras se mandaba");
    }
    Outgoing& t = *it->second;
    for (auto& chunk : read->chunks) {
      BulkMessage header{"file.chunk",
                         {{"transfer_id", transfer_id}, {"seq", t.next_seq}, {"offset", std::to_string(t.offset)}}};
      t.offset += chunk.size();
      t.next_seq += 1;
      t.in_flight += 1;
      items.push_back(BulkItem::binary(std::move(header), std::move(chunk)));
    }
  }
  if (it->second->offset >= it->second->size) {
    auto done = complete_outgoing(transfer_id);
    items.push_back(std::move(done.front()));
  }
  co_return items;
}

asio::awaitable<Result<std::vector<BulkItem>>> FileTransfers::handle_file_ack(std::string transfer_id) {
  const auto it = outgoing_.find(transfer_id);
  if (it == outgoing_.end()) co_return std::vector<BulkItem>{};
  Outgoing& t = *it->second;
  t.in_flight = t.in_flight > kChunksPerAck ? t.in_flight - kChunksPerAck : 0;
  if (t.offset < t.size) co_return co_await pump_outgoing_file(std::move(transfer_id));
  co_return complete_outgoing(transfer_id);
}

bool FileTransfers::has_outgoing(std::string_view transfer_id) const { return outgoing_.contains(transfer_id); }

namespace detail {

Status start_outgoing_at(FileTransfers& transfers, const std::string& transfer_id, const std::string& path,
                         std::uint64_t offset) {
  auto file = open_for_sending(path, transfers.data_dir_, transfers.download_dir_);
  if (!file) return fail(file.error());
  auto size = (*file)->size();
  if (!size) return fail(size.error());
  auto transfer = std::make_unique<FileTransfers::Outgoing>();
  transfer->name = announced_name(path);
  transfer->file = std::move(*file);
  transfer->size = *size;
  transfer->offset = offset;
  transfer->next_seq = offset / kOutgoingChunkSize;
  transfers.outgoing_.insert_or_assign(transfer_id, std::move(transfer));
  return {};
}

}  // namespace detail

}  // namespace quelto::agent::session
