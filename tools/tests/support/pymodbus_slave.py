"""A Modbus RTU slave of pymodbus, a peer the host's transports were not
written against: on a serial device (one end of a socat pty pair) or as an
RTU-framed TCP server (raw RTU frames over TCP, as a transparent serial
server forwards them).

    pymodbus_slave.py (--serial DEVICE | --rtu-tcp) --registers ADDR=VALUE,... [--slave N]

Prints "serving on WHERE" on standard error once it serves (the device, or
127.0.0.1:PORT with the port it got); exit status 3 when this pymodbus
cannot serve that way.
"""
import argparse
import asyncio
import sys

try:
    from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock
    from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
    from pymodbus.transaction import ModbusRtuFramer
except ImportError as e:  # another pymodbus generation
    print(f"pymodbus_slave: pymodbus without these servers: {e}", file=sys.stderr)
    sys.exit(3)


def registers(text):
    values = {}
    for item in text.split(","):
        address, value = item.split("=")
        values[int(address, 0)] = int(value, 0)
    return values


async def serve(args):
    # pymodbus stores holding register N at index N + 1 (its own addressing).
    block = ModbusSparseDataBlock({a + 1: v for a, v in registers(args.registers).items()})
    slave = ModbusSlaveContext(hr=block, ir=block, zero_mode=False)
    context = ModbusServerContext(slaves={args.slave: slave}, single=False)
    if args.serial:
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=args.serial, baudrate=9600)
        await server.start()
        print(f"serving on {args.serial}", file=sys.stderr, flush=True)
        await asyncio.Event().wait()
    server = ModbusTcpServer(context, framer=ModbusRtuFramer, address=("127.0.0.1", 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"serving on 127.0.0.1:{port}", file=sys.stderr, flush=True)
    await task


def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--serial")
    where.add_argument("--rtu-tcp", action="store_true")
    parser.add_argument("--registers", required=True)
    parser.add_argument("--slave", type=int, default=1)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
