// The debug protocol's line level: how a request names its arguments, how replies are written,
// and the command table that answers one line. The server's connection loop and the tests call
// `dispatch`; the command files share the helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/types.h"
#include "debug/tcp_debug_server.h"

namespace vantle::debug {

// The value after the first occurrence of `key` (given with its quotes) and the colon after it:
// decimal or 0x hexadecimal, optionally inside a JSON string, wrapping modulo 2^64. False when
// the key, the colon or every digit is missing.
bool extract_uint(std::string_view line, std::string_view key, u64& out);
// The JSON string after the key and its colon; a backslash takes the next character literally.
// False when there is no opening or no closing quote.
bool extract_string(std::string_view line, std::string_view key, std::string& out);

// Appends `text` as a JSON string: quote, backslash and bytes below 0x20 escaped, invalid
// UTF-8 replaced by U+FFFD, so any text a callback or a file name brings stays valid JSON.
void append_json_string(std::string& reply, std::string_view text);
// Replaces the reply with {"ok":false,"error":MESSAGE}.
void emit_error(std::string& reply, std::string_view message);
// Appends the bytes as a JSON string of lower-case hex digit pairs.
void json_emit_hex(std::string& reply, const u8* bytes, std::size_t length);

// Browsers run as the same user: a line shaped like an HTTP request line or header ends the
// connection before anything runs.
bool looks_like_http(std::string_view line);

// Answers one line with the built-in commands; sets `quit` for the quit command. A reply over
// `reply_limit` bytes is replaced by the error "reply too large".
void dispatch(const TcpDebugServer::Context& context, const std::string& line, std::string& reply, bool& quit,
              std::size_t reply_limit = TcpDebugServer::kMaxReplyBytes);

}  // namespace vantle::debug
