// Requests and replies at the level of the Modbus PDU (function code and
// data), shared by the transports that build frames themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transport.h"

namespace hostlib {

// "exception 2: illegal data address"; a code outside the standard table
// keeps its number ("exception 112: not a standard exception code").
std::string ExceptionText(int code);
// An Exception reply with the code and its text.
Reply ExceptionReply(int code);

// The function code of a request: 03, 06 or 16.
uint8_t FunctionCode(RequestKind kind);

// Function 03, 06 or 16; nothing if the address, count or values are out of
// range for the function.
std::optional<std::vector<uint8_t>> EncodeRequestPdu(const Request& request);

// The reply to `request` as the words the device expects, or why it cannot
// be used (exception, wrong function, length or address).
Reply DecodeReplyPdu(const Request& request, const uint8_t* pdu, std::size_t length);

} // namespace hostlib
