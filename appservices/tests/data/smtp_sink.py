#!/usr/bin/python3
# A local SMTP server for the mail tests (aiosmtpd), on 127.0.0.1 at a free port, which it prints.
#   smtp_sink.py OUTDIR [--starttls CERT KEY] [--require-starttls] [--implicit CERT KEY]
#                       [--auth USER PASSWORD] [--gate]
# Each accepted message is written to OUTDIR as from.txt, rcpt.txt, subject.txt, body.txt and
# auth.txt. With --gate the server waits after RCPT until OUTDIR/go exists (OUTDIR/waiting tells
# that it waits), so a test can look at the client while it is connected.
import asyncio
import email
import email.policy
import os
import socket
import ssl
import sys
import time
import warnings

warnings.filterwarnings("ignore")

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

args = sys.argv[1:]
outdir = args.pop(0)
opts = {}
while args:
    a = args.pop(0)
    if a in ("--starttls", "--implicit"):
        opts[a] = (args.pop(0), args.pop(0))
    elif a == "--auth":
        opts[a] = (args.pop(0), args.pop(0))
    else:
        opts[a] = True


def write(name, text):
    with open(os.path.join(outdir, name), "w", encoding="utf-8", newline="") as f:
        f.write(text)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        if "--gate" in opts:
            write("waiting", "")
            for _ in range(6000):
                if os.path.exists(os.path.join(outdir, "go")):
                    break
                await asyncio.sleep(0.01)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        write("from.txt", envelope.mail_from)
        write("rcpt.txt", "\n".join(envelope.rcpt_tos))
        write("subject.txt", str(msg["subject"]))
        write("body.txt", msg.get_content())
        write("headers.txt", "".join("%s: %s\n" % kv for kv in msg.items()))
        login = getattr(session.auth_data, "login", b"") or b""
        write("auth.txt", login.decode() if isinstance(login, bytes) else str(login))
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    user, password = opts["--auth"]
    if auth_data.login.decode() == user and auth_data.password.decode() == password:
        return AuthResult(success=True, auth_data=auth_data)
    return AuthResult(success=False, handled=False)


def context(pair):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(pair[0], pair[1])
    return ctx


s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
kwargs = {}
if "--starttls" in opts:
    kwargs["tls_context"] = context(opts["--starttls"])
    kwargs["require_starttls"] = "--require-starttls" in opts
if "--implicit" in opts:
    kwargs["ssl_context"] = context(opts["--implicit"])
if "--auth" in opts:
    kwargs["authenticator"] = authenticator
    kwargs["auth_required"] = True
    kwargs["auth_require_tls"] = False
controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
print(port, flush=True)
try:
    sys.stdin.read()  # ends when the test closes our standard input
finally:
    controller.stop()
