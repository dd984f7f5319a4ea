#!/usr/bin/python3
"""Mail server for the e-mail tests and the SMTP benchmark (aiosmtpd).

    smtpserver.py --mode plain|starttls|tls --out DIR [--cert F --key F]
                  [--user U --password-file F] [--count-only]

Listens on a free loopback port and prints "READY <port>" once it accepts
connections; runs until its standard input closes. With --user, AUTH LOGIN is
offered and required (also on a plain connection). Every accepted message
is stored as DIR/<n>.eml (the bytes after dot-unstuffing) with DIR/<n>.json
beside it: the envelope and the message as Python's email package reads it
back, so tests check what a mail client would see. --count-only stores only
DIR/count (the benchmark). Start it with Debian's own interpreter: another
python3 on the PATH may not see Debian's packages.
"""
import argparse
import asyncio
import email
import email.policy
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def describe(raw, envelope):
    """What a mail client reads from the message, plus wire-level facts."""
    message = email.message_from_bytes(raw, policy=email.policy.default)
    lines = raw.split(b"\r\n")
    summary = {
        "mail_from": envelope.mail_from,
        "rcpt_tos": list(envelope.rcpt_tos),
        "to": [a.addr_spec for a in message["to"].addresses] if message["to"] else [],
        "from": str(message["from"] or ""),
        "subject": str(message["subject"]) if message["subject"] is not None else None,
        "date": str(message["date"]) if message["date"] is not None else None,
        "longest_line": max(len(line) for line in lines),
        "bare_line_end": b"\n" in raw.replace(b"\r\n", b"") or b"\r" in raw.replace(b"\r\n", b""),
        "defects": [type(d).__name__ for part in message.walk() for d in part.defects],
        "body": None,
        "body_type": None,
        "attachments": [],
    }
    for part in message.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            data = part.get_payload(decode=True) or b""
            summary["attachments"].append({
                "name": part.get_filename(),
                "content_id": part["content-id"],
                "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
            })
        elif summary["body"] is None:
            summary["body"] = part.get_content()
            summary["body_type"] = part.get_content_type()
    return summary


class Store:
    def __init__(self, out, count_only):
        self.out = out
        self.count_only = count_only
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        if self.count_only:
            with open(os.path.join(self.out, "count"), "w") as f:
                f.write(str(n))
            return "250 OK"
        raw = envelope.original_content
        with open(os.path.join(self.out, "%d.eml" % n), "wb") as f:
            f.write(raw)
        summary = describe(raw, envelope)
        temporary = os.path.join(self.out, "%d.json.part" % n)
        with open(temporary, "w") as f:
            json.dump(summary, f)
        os.rename(temporary, os.path.join(self.out, "%d.json" % n))
        return "250 OK"


def main():
    # AUTH on a plain connection is what the plain mode tests on purpose.
    warnings.simplefilter("ignore")
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    parser.add_argument("--out", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password-file")
    parser.add_argument("--count-only", action="store_true")
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    options = {}
    if args.user:
        with open(args.password_file, "rb") as f:
            password = f.read()
        user = args.user.encode()

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = mechanism == "LOGIN" and auth_data.login == user and auth_data.password == password
            return AuthResult(success=ok, handled=False)

        options.update(authenticator=authenticator, auth_require_tls=False, auth_required=True,
                       auth_exclude_mechanism=["PLAIN"])
    if args.mode == "starttls":
        options.update(tls_context=context, require_starttls=True)
    elif args.mode == "tls":
        options.update(ssl_context=context)

    store = Store(args.out, args.count_only)
    for attempt in range(20):
        port = free_port()
        controller = Controller(store, hostname="127.0.0.1", port=port, server_hostname="localhost",
                                **options)
        try:
            controller.start()
            break
        except (OSError, RuntimeError):
            continue
    else:
        print("FAILED", flush=True)
        return 1
    print("READY %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
