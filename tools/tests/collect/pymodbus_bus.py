"""A bus of Modbus slaves of pymodbus, a peer the collector was not written
against: several slave addresses (unit ids), each with its own registers, as
raw RTU frames over TCP (a transparent serial server), as Modbus TCP, or as
RTU on a serial port (a pty).

    pymodbus_bus.py (--rtu-tcp | --tcp | --serial PORT) --slave N:ADDR=VALUE,... [--slave ...]

Prints "serving on 127.0.0.1:PORT" (or "serving on PORT") on standard error
once it serves; exit status 3 when this pymodbus cannot serve that way.
"""
import argparse
import asyncio
import sys

try:
    from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock
    from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
    from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer
except ImportError as e:  # another pymodbus generation
    print(f"pymodbus_bus: pymodbus without these servers: {e}", file=sys.stderr)
    sys.exit(3)


def slave(text):
    number, _, registers = text.partition(":")
    values = {}
    for item in registers.split(","):
        address, value = item.split("=")
        values[int(address, 0)] = int(value, 0)
    return int(number), values


async def serve(args):
    slaves = {}
    for number, values in map(slave, args.slave):
        # pymodbus keeps register N at index N + 1 (its own addressing).
        block = ModbusSparseDataBlock({a + 1: v for a, v in values.items()})
        slaves[number] = ModbusSlaveContext(hr=block, ir=block, zero_mode=False)
    context = ModbusServerContext(slaves=slaves, single=False)
    if args.serial:
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=args.serial, baudrate=9600)
        await server.start()
        if server.transport is None:
            print(f"pymodbus_bus: cannot open {args.serial}", file=sys.stderr, flush=True)
            sys.exit(1)
        print(f"serving on {args.serial}", file=sys.stderr, flush=True)
        await asyncio.Event().wait()
    framer = ModbusRtuFramer if args.rtu_tcp else ModbusSocketFramer
    server = ModbusTcpServer(context, framer=framer, address=("127.0.0.1", 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"serving on 127.0.0.1:{port}", file=sys.stderr, flush=True)
    await task


def main():
    parser = argparse.ArgumentParser()
    how = parser.add_mutually_exclusive_group(required=True)
    how.add_argument("--rtu-tcp", action="store_true")
    how.add_argument("--tcp", action="store_true")
    how.add_argument("--serial")
    parser.add_argument("--slave", action="append", required=True)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
