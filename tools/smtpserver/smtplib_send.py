#!/usr/bin/python3
"""Reference sender for the SMTP benchmark: Python's smtplib.

    smtplib_send.py --port P --count N --cafile F --user U --password-file F
                    --attachment-size BYTES

Sends N messages like the benchmark's own (three attachments of the given
size, a short UTF-8 body), each over its own connection with STARTTLS and
AUTH LOGIN, building each message as it goes. Prints the seconds the N sends
took, measured inside the process so the interpreter's start is not counted.
"""
import argparse
import smtplib
import ssl
import sys
import time
from email.message import EmailMessage


def build(attachments):
    message = EmailMessage()
    message["From"] = "server@example.com"
    message["To"] = "ops@example.com"
    message["Subject"] = "Quorvel Server Status Report"
    message.set_content("Status report of the Quorvel server.\n" * 20)
    for i, data in enumerate(attachments):
        message.add_attachment(data, maintype="application", subtype="octet-stream",
                               filename="attachment-%d.bin" % i)
    return message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--attachment-size", type=int, default=50 * 1024)
    args = parser.parse_args()
    with open(args.password_file, "rb") as f:
        password = f.read().decode()
    attachments = [bytes((i * 7 + k) & 0xFF for i in range(args.attachment_size)) for k in range(3)]
    context = ssl.create_default_context(cafile=args.cafile)
    start = time.perf_counter()
    for _ in range(args.count):
        with smtplib.SMTP("localhost", args.port) as client:
            client.starttls(context=context)
            client.login(args.user, password)
            client.send_message(build(attachments))
    print("%.6f" % (time.perf_counter() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
