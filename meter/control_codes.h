// The control codes the meter handles itself. The codes of the register writes
// and of the two passed-on commands are also the steps that wait for their
// reply, so tab_ takes the code as it is.
#pragma once

namespace dds {

constexpr int kWriteRegisterCode = 206;   // one register: address, value
constexpr int kWriteRegistersCode = 210;  // several registers: address, values...
constexpr int kJsonCommandCode = 310;     // JSON text, checked and passed on
constexpr int kSignalCommandCode = 320;   // text, JSON unless b_mode_ is 1
constexpr int kSnapshotTextCode = 801;    // snapshot as compact JSON text
constexpr int kSnapshotAddressCode = 803; // address of the snapshot object

} // namespace dds
