/*
 * Converts Solana transactions between bytes and structs, and decides whether one key alone may
 * sign them. Decoding runs a single Reader over the input, and read_message takes the fields in
 * the order in which write_message puts them into a Writer, so a change to one needs the matching
 * change in the other. The first failure ends the work and comes back as the Result's error, so a
 * half-filled struct does not reach the caller. Signing joins the parts: check_sole_signer comes
 * first, then serialize_message, then the signature over those bytes.
 */
#include "core/trade/solana.hpp"

#include <algorithm>
#include <limits>

namespace tolvane_core::trade {

using platform::rt::fail;
using platform::rt::Result;

namespace {

// The top bit of a message's first byte. A legacy message keeps its signature count in that byte,
// so the bit tells the two forms apart only while a legacy count stays below 128.
constexpr std::uint8_t VERSION_PREFIX = 0x80;

// Reads the wire format front to back; every read names the part it was in
// when the bytes ran out.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ == bytes_.size(); }

  Result<std::uint8_t> byte(std::string_view what) {
    if (offset_ >= bytes_.size()) return ends_early(what);
    return bytes_[offset_++];
  }

  // A refused length leaves offset_ where it was, because read_compact_u16 moves it only on
  // success.
  Result<std::uint16_t> length(std::string_view what) {
    auto length = read_compact_u16(bytes_, offset_);
    if (!length) return fail(length.error().context(fmt::format("invalid length of the {}", what)));
    return *length;
  }

  template <std::size_t N>
  Result<void> fixed(std::array<std::uint8_t, N>& out, std::string_view what) {
    if (bytes_.size() - offset_ < N) return ends_early(what);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), N, out.begin());
    offset_ += N;
    return {};
  }

  // A compact length followed by that many bytes.
  Result<void> short_bytes(std::vector<std::uint8_t>& out, std::string_view what) {
    auto count = length(what);
    if (!count) return fail(count.error());
    if (bytes_.size() - offset_ < *count) return ends_early(what);
    auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(offset_);
    out.assign(from, from + *count);
    offset_ += *count;
    return {};
  }

  // A compact length followed by that many fixed-size values.
  template <std::size_t N>
  Result<void> short_fixed(std::vector<std::array<std::uint8_t, N>>& out, std::string_view what) {
    auto count = length(what);
    if (!count) return fail(count.error());
    // Dividing asks how many whole values fit: with 100 bytes left and N = 64 it is one, so a
    // count of 2 is refused. Testing before the resize keeps a false count from allocating memory.
    if ((bytes_.size() - offset_) / N < *count) return ends_early(what);
    out.resize(*count);
    // The test above covered the whole list, so fixed cannot fail here and its result can be
    // dropped.
    for (auto& value : out) (void)fixed(value, what);
    return {};
  }

 private:
  // A bare unexpected converts to a Result of any value type, so readers with different results
  // can share this.
  static std::unexpected<platform::rt::Error> ends_early(std::string_view what) {
    return fail(fmt::format("transaction ends early (in the {})", what));
  }

  ByteView bytes_;
  // Stays at or below bytes_.size(), since each read checks the room before it moves on. The
  // subtractions `size() - offset_` rely on this: past the end they would wrap round to a huge
  // number.
  std::size_t offset_ = 0;
};

class Writer {
 public:
  Result<void> length(std::size_t count, std::string_view what) {
    // Must come before the narrowing cast, which would turn 65536 into 0 and write a list that
    // reads back as empty.
    if (count > std::numeric_limits<std::uint16_t>::max()) {
      return fail(fmt::format("too many {} for a compact length: {}", what, count));
    }
    write_compact_u16(static_cast<std::uint16_t>(count), out_);
    return {};
  }

  void byte(std::uint8_t value) { out_.push_back(value); }
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  Result<void> short_bytes(ByteView bytes, std::string_view what) {
    if (auto r = length(bytes.size(), what); !r) return r;
    raw(bytes);
    return {};
  }

  // Can be called only on an rvalue, as in `std::move(out).take()`, because it moves the bytes out
  // of the writer.
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

Result<Message> read_message(Reader& in) {
  Message message;
  auto first = in.byte("message header");
  if (!first) return fail(first.error());
  // With the top bit set this byte is a version: 0x80 gives 0, while 0x81 gives 1 and is refused.
  // The header then starts at the next byte. Without the bit, the byte already read is the
  // header's first field, so nothing more is read here.
  if (*first & VERSION_PREFIX) {
    std::uint8_t version = *first & ~VERSION_PREFIX;
    if (version != 0) return fail(fmt::format("invalid message version: {} (only version 0 is known)", version));
    message.version = MessageVersion::V0;
    first = in.byte("message header");
    if (!first) return fail(first.error());
  }
  message.header.num_required_signatures = *first;
  auto readonly_signed = in.byte("message header");
  if (!readonly_signed) return fail(readonly_signed.error());
  auto readonly_unsigned = in.byte("message header");
  if (!readonly_unsigned) return fail(readonly_unsigned.error());
  message.header.num_readonly_signed_accounts = *readonly_signed;
  message.header.num_readonly_unsigned_accounts = *readonly_unsigned;

  if (auto r = in.short_fixed(message.account_keys, "account keys"); !r) return fail(r.error());
  if (auto r = in.fixed(message.recent_blockhash, "recent blockhash"); !r) return fail(r.error());

  auto instructions = in.length("instructions");
  if (!instructions) return fail(instructions.error());
  // Sized from the count alone, which cannot exceed 65535. A count larger than the data fails
  // inside the loop, when the bytes run out.
  message.instructions.resize(*instructions);
  for (auto& instruction : message.instructions) {
    auto program = in.byte("instructions");
    if (!program) return fail(program.error());
    instruction.program_id_index = *program;
    if (auto r = in.short_bytes(instruction.accounts, "instruction accounts"); !r) return fail(r.error());
    if (auto r = in.short_bytes(instruction.data, "instruction data"); !r) return fail(r.error());
  }

  // A legacy message ends with its instructions. Bytes left after them are not looked at here; the
  // callers find them with at_end.
  if (message.version == MessageVersion::V0) {
    auto lookups = in.length("address table lookups");
    if (!lookups) return fail(lookups.error());
    message.address_table_lookups.resize(*lookups);
    for (auto& lookup : message.address_table_lookups) {
      if (auto r = in.fixed(lookup.account_key, "address table lookups"); !r) return fail(r.error());
      if (auto r = in.short_bytes(lookup.writable_indexes, "address table lookups"); !r) return fail(r.error());
      if (auto r = in.short_bytes(lookup.readonly_indexes, "address table lookups"); !r) return fail(r.error());
    }
  }
  return message;
}

Result<void> write_message(const Message& message, Writer& out) {
  if (message.version == MessageVersion::V0) {
    out.byte(VERSION_PREFIX | 0);
  } else {
    // As the first byte of a legacy message, a count of 128 or more would be read back as a
    // version.
    if (message.header.num_required_signatures & VERSION_PREFIX) {
      return fail("a legacy message cannot ask for 128 or more signatures");
    }
    // Dropping the lookups silently would change the message, as instructions may index accounts
    // that only the lookups supply.
    if (!message.address_table_lookups.empty()) return fail("a legacy message cannot carry address table lookups");
  }
  out.byte(message.header.num_required_signatures);
  out.byte(message.header.num_readonly_signed_accounts);
  out.byte(message.header.num_readonly_unsigned_accounts);

  if (auto r = out.length(message.account_keys.size(), "account keys"); !r) return r;
  for (const auto& key : message.account_keys) out.raw(key);
  out.raw(message.recent_blockhash);

  if (auto r = out.length(message.instructions.size(), "instructions"); !r) return r;
  for (const auto& instruction : message.instructions) {
    out.byte(instruction.program_id_index);
    if (auto r = out.short_bytes(instruction.accounts, "instruction accounts"); !r) return r;
    if (auto r = out.short_bytes(instruction.data, "instruction data bytes"); !r) return r;
  }

  if (message.version == MessageVersion::V0) {
    if (auto r = out.length(message.address_table_lookups.size(), "address table lookups"); !r) return r;
    for (const auto& lookup : message.address_table_lookups) {
      out.raw(lookup.account_key);
      if (auto r = out.short_bytes(lookup.writable_indexes, "writable indexes"); !r) return r;
      if (auto r = out.short_bytes(lookup.readonly_indexes, "read-only indexes"); !r) return r;
    }
  }
  return {};
}

// The reader's offset is the number of bytes used, so 200 bytes of which 198 were read give "2
// bytes after the message".
std::unexpected<platform::rt::Error> trailing(const Reader& in, std::size_t size, std::string_view what) {
  return fail(fmt::format("{} bytes after the {}", size - in.offset(), what));
}

}  // namespace

// 300 is written as 0xAC 0x02: the low seven bits (0x2C) with the top bit set, then the remaining
// 2. Values below 128, zero included, skip the loop and take one byte.
void write_compact_u16(std::uint16_t value, Bytes& out) {
  unsigned rest = value;
  while (rest >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(rest & 0x7f) | 0x80);
    rest >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
}

// Reads 0xAC 0x02 as 44, then adds 2 << 7 for 300 and moves `offset` by two. When a length is
// refused, `offset` keeps its old value.
Result<std::uint16_t> read_compact_u16(ByteView bytes, std::size_t& offset) {
  unsigned value = 0;
  for (unsigned i = 0; i < 3; ++i) {
    if (offset + i >= bytes.size()) return fail("the length ends early");
    unsigned byte = bytes[offset + i];
    // A zero high byte after the first means the value had a shorter form.
    if (i > 0 && byte == 0) return fail("the length is not in its shortest form");
    value |= (byte & 0x7f) << (7 * i);
    // Three groups of seven bits could hold 21 bits. 0xFF 0xFF 0x03 gives 65535 and passes; a last
    // byte of 0x04 alone adds 65536 and is refused.
    if (value > std::numeric_limits<std::uint16_t>::max()) return fail("the length does not fit 16 bits");
    if ((byte & 0x80) == 0) {
      offset += i + 1;
      return static_cast<std::uint16_t>(value);
    }
  }
  // Reached when the third byte still announces another one, which no 16-bit value needs.
  return fail("the length does not fit 16 bits");
}

Result<Bytes> serialize_message(const Message& message) {
  Writer out;
  if (auto r = write_message(message, out); !r) return fail(r.error());
  return std::move(out).take();
}

Result<Message> deserialize_message(ByteView bytes) {
  Reader in(bytes);
  auto message = read_message(in);
  if (!message) return message;
  if (!in.at_end()) return trailing(in, bytes.size(), "message");
  return message;
}

Result<VersionedTransaction> decode_transaction(ByteView bytes) {
  Reader in(bytes);
  VersionedTransaction transaction;
  if (auto r = in.short_fixed(transaction.signatures, "signatures"); !r) return fail(r.error());
  auto message = read_message(in);
  if (!message) return fail(message.error());
  if (!in.at_end()) return trailing(in, bytes.size(), "transaction");
  transaction.message = std::move(*message);
  return transaction;
}

Result<VersionedTransaction> decode_transaction_base64(std::string_view text) {
  auto bytes = platform::crypto::base64_decode(text);
  if (!bytes) return fail(bytes.error().context("the transaction is not Base64"));
  return decode_transaction(*bytes);
}

Result<Bytes> encode_transaction(const VersionedTransaction& transaction) {
  Writer out;
  if (auto r = out.length(transaction.signatures.size(), "signatures"); !r) return fail(r.error());
  for (const auto& signature : transaction.signatures) out.raw(signature);
  if (auto r = write_message(transaction.message, out); !r) return fail(r.error());
  return std::move(out).take();
}

Result<std::string> encode_transaction_base64(const VersionedTransaction& transaction) {
  auto bytes = encode_transaction(transaction);
  if (!bytes) return fail(bytes.error());
  return platform::crypto::base64_encode(*bytes);
}

// The order of the checks matters: front() needs the test for an empty key list before it, and the
// index checks at the end use the key counts worked out on the way.
Result<void> check_sole_signer(const Message& message, const PublicKey& signer) {
  const auto& header = message.header;
  if (header.num_required_signatures == 0) return fail("the transaction asks for no signature");
  if (header.num_required_signatures > 1) {
    return fail(fmt::format("not enough signers: the transaction needs {} signatures and only the wallet signs",
                            header.num_required_signatures));
  }
  if (message.account_keys.empty()) return fail("the transaction names no accounts");
  if (message.account_keys.front() != signer) {
    return fail(fmt::format("the wallet is not the transaction's signer; {} is",
                            platform::crypto::base58_encode(message.account_keys.front())));
  }
  // The one signer pays the fee, so it must be writable.
  if (header.num_readonly_signed_accounts >= header.num_required_signatures) {
    return fail("invalid message header: the fee payer is read-only");
  }
  const std::size_t static_keys = message.account_keys.size();
  // The key list starts with the signers and ends with the read-only unsigned accounts, so both
  // groups must fit without overlapping: one signer and three read-only accounts need at least
  // four keys.
  if (std::size_t{header.num_required_signatures} + header.num_readonly_unsigned_accounts > static_keys) {
    return fail("invalid message header: it counts more accounts than the message names");
  }
  // Account indexes run over the message's own keys first and then over the looked-up ones. Five
  // own keys with two writable and one read-only lookup make 8, so instruction accounts may be 0
  // to 7 and programs 1 to 4.
  std::size_t all_keys = static_keys;
  for (const auto& lookup : message.address_table_lookups) {
    all_keys += lookup.writable_indexes.size() + lookup.readonly_indexes.size();
  }
  // An index is a single byte, so it cannot reach past 256 accounts.
  if (all_keys > 256) return fail("invalid message: more than 256 accounts");
  for (std::size_t i = 0; i < message.instructions.size(); ++i) {
    const auto& instruction = message.instructions[i];
    // Programs are named among the message's own keys, never the fee payer.
    if (instruction.program_id_index == 0 || instruction.program_id_index >= static_keys) {
      return fail(fmt::format("invalid message: instruction {} names program account {} of {}", i,
                              instruction.program_id_index, static_keys));
    }
    for (auto index : instruction.accounts) {
      if (index >= all_keys) {
        return fail(fmt::format("invalid message: instruction {} names account {} of {}", i, index, all_keys));
      }
    }
  }
  return {};
}

Result<VersionedTransaction> sign_transaction(const Message& message, const Keypair& keypair) {
  // Runs before the key is used, so a message that needs other signers or has broken indexes gets
  // no signature.
  if (auto r = check_sole_signer(message, keypair.public_key()); !r) return fail(r.error());
  auto bytes = serialize_message(message);
  if (!bytes) return fail(bytes.error());
  // The signature covers the serialized message, and the message is stored unchanged beside it, so
  // encode_transaction writes the same bytes again. Changing a field afterwards makes the
  // signature invalid.
  return VersionedTransaction{{keypair.sign(*bytes)}, message};
}

}  // namespace tolvane_core::trade
