"""The asyncio client and server: concurrency, cancellation, timeouts, late replies."""

import asyncio

import pytest

import quor
from quor import aio

LIMIT = 20  # seconds any one test may take


def run(coro):
    asyncio.run(asyncio.wait_for(coro, LIMIT))


def test_concurrent_calls_on_separate_connections(quor_socket_dir):
    # Each request is held until all have arrived: the calls must be in flight together.
    clients = 5

    async def main():
        arrived = asyncio.Event()
        seen = []

        async def handler(req):
            seen.append(req.payload)
            if len(seen) == clients:
                arrived.set()
            await arrived.wait()
            return req.payload[::-1]

        async with aio.Server("unix:%s/c.sock" % quor_socket_dir, handler) as server:
            conns = [await aio.connect(server.address) for _ in range(clients)]
            replies = await asyncio.gather(*(c.call(1, b"client %d" % i, timeout=10) for i, c in enumerate(conns)))
            assert [r.payload for r in replies] == [(b"client %d" % i)[::-1] for i in range(clients)]
            for c in conns:
                await c.close()

    run(main())


def test_calls_sharing_a_client_take_turns(quor_server):
    async def main():
        async with aio.Client(quor_server.address) as c:
            replies = await asyncio.gather(*(c.call(i, b"%d" % i) for i in range(20)))
            assert [r.payload for r in replies] == [b"%d" % i for i in range(20)]

    run(main())


def test_waiting_for_the_turn_counts_against_the_time_limit(quor_server):
    quor_server.handler = lambda req: quor.delay(0.3, quor.echo()) if req.payload == b"slow" else quor.echo()

    async def main():
        async with aio.Client(quor_server.address) as c:
            slow = asyncio.ensure_future(c.call(1, b"slow"))
            await asyncio.sleep(0)
            with pytest.raises(quor.Timeout):
                await c.call(1, b"behind", timeout=0.1)
            assert (await slow).payload == b"slow"
            # The turn given up by the call that timed out is not lost.
            assert (await c.call(1, b"after", timeout=5)).payload == b"after"

    run(main())
    assert [r.payload for r in quor_server.requests] == [b"slow", b"after"]


def test_cancelled_call_leaves_nothing_behind(quor_server):
    quor_server.handler = lambda req: quor.delay(0.3, quor.echo())

    async def main():
        async with aio.Client(quor_server.address) as c:
            first = asyncio.ensure_future(c.call(1, b"cancelled"))
            await asyncio.sleep(0.05)
            first.cancel()
            with pytest.raises(asyncio.CancelledError):
                await first
            # The cancelled call's reply comes while this one waits; it is not taken for this one's.
            second = await c.call(1, b"second", timeout=5)
            assert second.payload == b"second"
            assert c.late_replies == 1

    run(main())
    assert [r.payload for r in quor_server.requests] == [b"cancelled", b"second"]


def test_timeout_then_late_reply_is_counted_not_delivered(quor_server):
    quor_server.handler = lambda req: quor.delay(0.2, quor.echo()) if req.payload == b"slow" else quor.echo()

    async def main():
        async with aio.Client(quor_server.address) as c:
            with pytest.raises(quor.Timeout) as caught:
                await c.call(1, b"slow", timeout=0.05)
            assert isinstance(caught.value, TimeoutError)
            await asyncio.sleep(0.4)  # the late reply arrives with no call waiting
            assert (await c.call(1, b"fast")).payload == b"fast"
            assert c.late_replies == 1

    run(main())


def test_server_closing_fails_the_waiting_call(quor_server_factory):
    server = quor_server_factory("silent")

    async def main():
        async with aio.Client(server.address) as c:
            loop = asyncio.get_running_loop()
            loop.call_later(0.1, server.stop)
            with pytest.raises(quor.ConnectionClosed):
                await c.call(1, timeout=5)
            with pytest.raises(quor.ConnectionClosed):
                await c.call(1)

    run(main())


@pytest.mark.parametrize("options,error", [({"reject": True}, quor.Rejected), ({"no_accept": True}, quor.Timeout)])
def test_asyncio_server_refusals(quor_socket_dir, options, error):
    async def main():
        async with aio.Server("unix:%s/r.sock" % quor_socket_dir, **options) as server:
            with pytest.raises(error):
                await aio.connect(server.address, timeout=0.3)

    run(main())


def test_asyncio_server_misbehaviour_seen_by_the_blocking_client(quor_socket_dir):
    async def main():
        handler = quor.reply_mode("future")
        async with aio.Server("tcp:127.0.0.1:0", handler) as server:
            def blocking_call():
                with quor.Client(server.address) as c:
                    c.call(1, b"x")

            with pytest.raises(quor.GreaterId):
                await asyncio.get_running_loop().run_in_executor(None, blocking_call)

    run(main())
