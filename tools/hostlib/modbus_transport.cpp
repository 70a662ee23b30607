/*
 * Carries out one Modbus request at a time on a libmodbus context that the object owns from Rtu or
 * Tcp until its destructor. Execute prepares the link, hands reads to Read and both kinds of write
 * to Raw, then notes when the line fell quiet. libmodbus errors from an exchange pass through
 * Classify, which sorts them into outcomes, while a raw reply that passes the checks in Raw is
 * decoded by DecodeReplyPdu. On TCP a Failed exchange sets broken_, and the next Execute
 * reconnects before it sends anything.
 */
#include "modbus_transport.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "request_pdu.h"
#include "setup_error.h"

namespace hostlib {

namespace {

void SetTimeouts(modbus_t* ctx, int timeoutMs)
{
    // libmodbus takes whole seconds and microseconds below one million apart: 1500 ms becomes 1 s
    // and 500000 us. The byte timeout gets the same value, so a pause inside a reply may last as
    // long as the wait for its start.
    const auto sec = static_cast<uint32_t>(timeoutMs / 1000);
    const auto usec = static_cast<uint32_t>((timeoutMs % 1000) * 1000);
    modbus_set_response_timeout(ctx, sec, usec);
    modbus_set_byte_timeout(ctx, sec, usec);
}

} // namespace

ModbusTransport::ModbusTransport(modbus_t* ctx, bool rtu, tools::LineSettings line, int slave, int timeoutMs)
    : ctx_(ctx), rtu_(rtu), line_(line), slave_(slave), timeoutMs_(timeoutMs),
      lineQuietSince_(std::chrono::steady_clock::now())
{
}

ModbusTransport::~ModbusTransport()
{
    modbus_close(ctx_);
    modbus_free(ctx_);
}

std::unique_ptr<ModbusTransport> ModbusTransport::Rtu(const RtuSettings& s, int timeoutMs)
{
    modbus_t* ctx = modbus_new_rtu(s.port.c_str(), s.line.baud, tools::ParityLetter(s.line.parity),
                                   s.line.dataBits, s.line.stopBits);
    if (ctx == nullptr) {
        throw SetupError("cannot use port " + s.port + ": " + modbus_strerror(errno));
    }
    if (modbus_set_slave(ctx, s.slave) != 0 || modbus_connect(ctx) != 0) {
        // Keep errno before modbus_free, which may change it, so the message gives the reason of
        // the failed call.
        const int err = errno;
        modbus_free(ctx);
        throw SetupError("cannot open port " + s.port + ": " + modbus_strerror(err));
    }
    SetTimeouts(ctx, timeoutMs);
    // The mode is set on the open port, so this has to follow modbus_connect. A refusal gives only
    // the warning, and the transport is still returned.
    if (s.rs485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) != 0) {
        std::cerr << "dds3366d-probe: warning: " << s.port << " has no RS-485 mode (" << modbus_strerror(errno)
                  << "); going on without it" << std::endl;
    }
    return std::unique_ptr<ModbusTransport>(new ModbusTransport(ctx, true, s.line, s.slave, timeoutMs));
}

std::unique_ptr<ModbusTransport> ModbusTransport::Tcp(const tools::HostPort& address, int unit, int timeoutMs)
{
    const std::string where = address.host + ":" + address.port;
    modbus_t* ctx = modbus_new_tcp_pi(address.host.c_str(), address.port.c_str());
    if (ctx == nullptr) {
        throw SetupError("cannot use " + where + ": " + modbus_strerror(errno));
    }
    // Set before connecting, because libmodbus also limits the connection attempt by the response
    // timeout.
    SetTimeouts(ctx, timeoutMs);
    if (modbus_set_slave(ctx, unit) != 0 || modbus_connect(ctx) != 0) {
        const int err = errno;
        modbus_free(ctx);
        throw SetupError("cannot connect to " + where + ": " + modbus_strerror(err));
    }
    return std::unique_ptr<ModbusTransport>(new ModbusTransport(ctx, false, {}, unit, timeoutMs));
}

void ModbusTransport::KeepSilence()
{
    // A due time already past returns at once, so only requests in quick succession wait.
    // lineQuietSince_ starts at construction, so the first request keeps the silence too.
    const auto due = lineQuietSince_ + tools::InterFrameSilence(line_);
    std::this_thread::sleep_until(due);
}

Reply ModbusTransport::Execute(const Request& request)
{
    // A failed reconnect leaves broken_ set, so the next request tries again. This request is not
    // sent and comes back as Failed.
    if (broken_) {
        modbus_close(ctx_);
        if (modbus_connect(ctx_) != 0) {
            return Reply{Outcome::Failed, {}, std::string("reconnect failed: ") + modbus_strerror(errno)};
        }
        broken_ = false;
    }
    // The wait comes before the flush, so bytes that arrive during the silence are discarded as
    // well.
    if (rtu_) {
        KeepSilence();
    }
    // A reply that came too late for its request must not pass for the next one.
    modbus_flush(ctx_);
    Reply reply = request.kind == RequestKind::Read ? Read(request) : Raw(request);
    lineQuietSince_ = std::chrono::steady_clock::now();
    return reply;
}

Reply ModbusTransport::Classify(int err) const
{
    if (err == ETIMEDOUT) {
        return Reply{Outcome::Timeout, {}, "no reply within " + std::to_string(timeoutMs_) + " ms"};
    }
    if (err == EMBBADCRC) {
        return Reply{Outcome::BadFrame, {}, "bad CRC"};
    }
    // libmodbus numbers the slave's exceptions upward from MODBUS_ENOBASE, so the difference is
    // the Modbus code: EMBXILADD gives "exception 2". The library's own errors, tested next, lie
    // above EMBXGTAR.
    if (err > MODBUS_ENOBASE && err <= EMBXGTAR) {
        return Reply{Outcome::Exception, {},
                     "exception " + std::to_string(err - MODBUS_ENOBASE) + " (" + modbus_strerror(err) + ")"};
    }
    if (err == EMBBADDATA || err == EMBBADEXC || err == EMBUNKEXC || err == EMBMDATA || err == EMBBADSLAVE) {
        return Reply{Outcome::BadFrame, {}, modbus_strerror(err)};
    }
    return Reply{Outcome::Failed, {}, modbus_strerror(err)};
}

Reply ModbusTransport::Read(const Request& request)
{
    if (!EncodeRequestPdu(request)) {
        return Reply{Outcome::Failed, {}, "invalid request"};
    }
    uint16_t words[MODBUS_MAX_READ_REGISTERS];
    const int rc = modbus_read_registers(ctx_, request.address, request.count, words);
    if (rc == request.count) {
        return Reply{Outcome::Ok, std::vector<uint16_t>(words, words + rc), {}};
    }
    // A count other than the one asked for sets no errno, so it is given EMBBADDATA and ends as
    // BadFrame.
    const int err = rc < 0 ? errno : EMBBADDATA;
    Reply reply = Classify(err);
    // Timeouts, bad frames and exceptions leave the connection in use; only Failed on TCP asks for
    // a reconnect.
    if (!rtu_ && reply.outcome == Outcome::Failed) {
        broken_ = true;
    }
    return reply;
}

Reply ModbusTransport::Raw(const Request& request)
{
    const auto pdu = EncodeRequestPdu(request);
    if (!pdu) {
        return Reply{Outcome::Failed, {}, "invalid request"};
    }
    std::vector<uint8_t> raw;
    // libmodbus expects the slave address, then the PDU, and adds the TCP header or the RTU
    // checksum itself.
    raw.push_back(static_cast<uint8_t>(slave_));
    raw.insert(raw.end(), pdu->begin(), pdu->end());
    if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) {
        broken_ = !rtu_;
        return Reply{Outcome::Failed, {}, std::string("send failed: ") + modbus_strerror(errno)};
    }
    uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(ctx_, rsp);
    if (rc < 0) {
        Reply reply = Classify(errno);
        broken_ = !rtu_ && reply.outcome == Outcome::Failed;
        return reply;
    }
    const int header = modbus_get_header_length(ctx_);
    const int checksum = rtu_ ? 2 : 0;
    // The shortest reply PDU has two bytes, an exception's function and code. With libmodbus's
    // header of 1 byte on RTU and 7 on TCP, the least is 1 + 2 + 2 = 5 bytes or 7 + 0 + 2 = 9. It
    // also keeps the length passed to DecodeReplyPdu from going below 2.
    if (rc < header + checksum + 2) {
        return Reply{Outcome::BadFrame, {}, "reply too short"};
    }
    // libmodbus checks neither the answering slave nor, on TCP, the
    // transaction id of a raw exchange (a raw request goes out with id 0).
    if (rtu_ ? rsp[0] != slave_ : (rsp[0] != 0 || rsp[1] != 0)) {
        return Reply{Outcome::BadFrame, {}, rtu_ ? "reply from another slave" : "reply to another transaction"};
    }
    return DecodeReplyPdu(request, rsp + header, static_cast<std::size_t>(rc - header - checksum));
}

} // namespace hostlib
