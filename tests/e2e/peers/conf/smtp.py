#!/usr/bin/python3
"""SMTP test peer: aiosmtpd on port 25 (STARTTLS offered, optionally
required) and 465 (implicit TLS), AUTH LOGIN for one account (optionally required before
MAIL FROM).

Each received message becomes two files in the mail folder: N.env with
"MAIL FROM:<...>" and one "RCPT TO:<...>" line each, and N.eml with the
DATA bytes as they arrived (after the dot-unstuffing of the transfer).
Runs until SIGTERM.
"""
import argparse
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--address", default="0.0.0.0")
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--password", required=True)
ap.add_argument("--require-tls", action="store_true")
ap.add_argument("--default-prompts", action="store_true")
ap.add_argument("--require-auth", action="store_true")
ap.add_argument("--port", type=int, default=25)
ap.add_argument("--tls-port", type=int, default=465)
args = ap.parse_args()

if not args.default_prompts:
    # The prompts most servers send, base64-encoded by aiosmtpd.
    SMTP.AuthLoginUsernameChallenge = "Username:"
    SMTP.AuthLoginPasswordChallenge = "Password:"

mail = os.path.join(args.dir, "mail")
os.makedirs(mail, exist_ok=True)
lock = threading.Lock()
count = [0]


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            count[0] += 1
            n = count[0]
        base = os.path.join(mail, "%d" % n)
        env = "MAIL FROM:<%s>\n" % envelope.mail_from
        env += "".join("RCPT TO:<%s>\n" % r for r in envelope.rcpt_tos)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write(env)
        os.rename(base + ".eml.part", base + ".eml")
        print("message %d from %s to %s" % (n, envelope.mail_from, ",".join(envelope.rcpt_tos)), flush=True)
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
          and auth_data.password == args.password.encode())
    print("auth %s %s" % (mechanism, "ok" if ok else "refused"), flush=True)
    return AuthResult(success=ok)


def context():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


common = dict(authenticator=authenticator, auth_require_tls=False, auth_required=args.require_auth,
              server_hostname="mail.test")
plain = Controller(Handler(), hostname=args.address, port=args.port, tls_context=context(),
                   require_starttls=args.require_tls, **common)
implicit = Controller(Handler(), hostname=args.address, port=args.tls_port, ssl_context=context(), **common)
plain.start()
implicit.start()
print("smtp ready", flush=True)

done = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: done.set())
signal.signal(signal.SIGINT, lambda *a: done.set())
done.wait()
plain.stop()
implicit.stop()
