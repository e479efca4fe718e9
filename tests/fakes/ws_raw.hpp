// The server's side of the WebSocket wire, for fakes that write exact bytes
// on a plain socket: answering a client's upgrade and encoding a frame.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fakes {

// One unmasked frame, as a server sends it.
inline std::string server_frame(unsigned opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80u : 0x00u) | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out += payload;
  return out;
}

// All of `bytes`, unless the peer goes first.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the client's upgrade request and accepts it; `after` goes out in
// the same write as the answer. False when the request is cut short or
// names no key.
inline bool accept_upgrade(int fd, std::string_view after = {}) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string_view name = "Sec-WebSocket-Key:";
  auto at = request.find(name);
  if (at == std::string::npos) return false;
  at += name.size();
  while (request[at] == ' ') ++at;
  const std::string joined = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char accept[64];
  const int size = ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer.append(reinterpret_cast<char*>(accept), static_cast<std::size_t>(size));
  answer += "\r\n\r\n";
  answer += after;
  return write_all(fd, answer);
}

}  // namespace fakes
