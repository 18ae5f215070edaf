"""The command line client: its subcommands and its JSON lines."""

import importlib.machinery
import importlib.util
import json
import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

import usbclient as uc
from conftest import load_vectors, unhex
from test_reader import recv_exact, reply

CLI = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))), "usbcli")
SUBCOMMANDS = ["hello", "info", "name", "tags", "mask", "list", "connect",
               "owner", "release", "bulk-in", "bulk-out", "loop", "ctl",
               "watch", "raw"]


def load_cli():
    loader = importlib.machinery.SourceFileLoader("usbcli", CLI)
    spec = importlib.util.spec_from_loader("usbcli", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def test_help_lists_subcommands():
    out = subprocess.run([sys.executable, CLI, "--help"], check=True,
                         capture_output=True, text=True).stdout
    for name in SUBCOMMANDS:
        assert name in out


def run_against(argv, serve, capsys):
    """Run one subcommand against a scripted peer; returns its JSON lines."""
    cli = load_cli()
    a = cli.parser().parse_args(argv)
    mine, peer = socket.socketpair()
    client = uc.UsbClient.from_socket(mine)
    t = threading.Thread(target=serve, args=(peer,))
    t.start()
    try:
        a.fn(client, a)
    finally:
        t.join(5)
        client.close()
        peer.close()
    return [json.loads(line) for line in capsys.readouterr().out.splitlines()]


def test_list_with_des_keys(capsys):
    v = load_vectors()
    seen = {}

    def serve(peer):
        head = recv_exact(peer, 16)
        peer.sendall(reply(0x1001, head[8:12], uc.HELLO_PAYLOAD, 3, 3))
        head = recv_exact(peer, 16)
        n = struct.unpack(">I", head[12:16])[0]
        seen["proofs"] = recv_exact(peer, n)
        entry = unhex(v["device_entries"][0]["hex"])
        peer.sendall(reply(0x101D, head[8:12], b"\x01\x00\x16" + entry))

    lines = run_against(["--salt", "62", "list", "--key", "3=secret"], serve,
                        capsys)
    assert seen["proofs"] == unhex(v["proof_lists"][0]["hex"])
    assert lines[0]["count"] == 1
    assert lines[1]["idVendor"] == 0x05AC and lines[1]["access"] == 2


def test_mask_lists_slots(capsys):
    def serve(peer):
        head = recv_exact(peer, 16)
        peer.sendall(reply(0x1017, head[8:12], struct.pack(">I", 0x80000005)))

    lines = run_against(["mask"], serve, capsys)
    assert lines[0]["slots"] == [0, 2, 31]


@pytest.mark.parametrize("bad", ["1", "x=2"])
def test_key_option_needs_port_and_key(bad):
    cli = load_cli()
    with pytest.raises(SystemExit):
        cli.parse_keys([bad])
