"""Times transactions of the Python package's client for the comparison (bench/cases_python.cpp).

usage: python_client.py PACKAGE_DIR ADDRESS sync|asyncio

Connects to ADDRESS, prints "ready", then for each line read on standard input
runs one 44-byte transaction (a bare header) and prints its duration in
nanoseconds, as measured around the call. Ends at the end of its input.
"""

import asyncio
import sys
import time


def main() -> int:
    package_dir, address, mode = sys.argv[1:4]
    sys.path.insert(0, package_dir)
    import quor
    import quor.aio

    out = sys.stdout
    clock = time.perf_counter_ns
    if mode == "sync":
        with quor.Client(address) as client:
            out.write("ready\n")
            out.flush()
            for _ in sys.stdin:
                start = clock()
                client.call(1)
                out.write("%d\n" % (clock() - start))
                out.flush()
        return 0

    async def run() -> None:
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        async with quor.aio.Client(address) as client:
            out.write("ready\n")
            out.flush()
            while await reader.readline():
                start = clock()
                await client.call(1)
                out.write("%d\n" % (clock() - start))
                out.flush()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
