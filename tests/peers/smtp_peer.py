#!/usr/bin/python3
"""A loopback SMTP server for the tests (aiosmtpd), in the variants the client must meet.

Every accepted message is appended to <out>/received.jsonl as one JSON object:
  {"mail_from", "rcpt_tos", "data_b64", "ehlo", "auth_mechanism", "auth_user", "tls", "mail_options"}.
"""
import argparse
import asyncio
import base64
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)  # 0: the system picks a free one
    p.add_argument("--out", required=True)
    p.add_argument("--mode", choices=["tls", "starttls", "plain"], default="tls")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth", default="PLAIN,LOGIN", help="offered mechanisms, comma separated; empty for none")
    p.add_argument("--user", default="user@example.test")
    p.add_argument("--secret", default="secret")
    p.add_argument("--reply-mail", help="scripted reply to MAIL FROM, e.g. '451 4.3.0 Try later'")
    p.add_argument("--reply-rcpt")
    p.add_argument("--reply-data")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--no-8bitmime", action="store_true", help="EHLO leaves out 8BITMIME")
    return p.parse_args()


class Handler:
    def __init__(self, args):
        self.args = args
        self.out = os.path.join(args.out, "received.jsonl")

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        raw = base64.b64decode(args[1])
        parts = raw.split(b"\x01")
        user = parts[0][len(b"user="):].decode() if parts and parts[0].startswith(b"user=") else ""
        token = parts[1][len(b"auth=Bearer "):].decode() if len(parts) > 1 else ""
        if user == self.args.user and token == self.args.secret:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        # As the big providers do: a 334 with error details, then the final refusal.
        await server.push("334 " + base64.b64encode(b'{"status":"401"}').decode())
        await server._reader.readline()
        return AuthResult(success=False, handled=False)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.args.no_8bitmime:
            responses = [r for r in responses if r != "250-8BITMIME"]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.args.reply_mail:
            return self.args.reply_mail
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.args.reply_rcpt:
            return self.args.reply_rcpt
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.reply_data:
            return self.args.reply_data
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data_b64": base64.b64encode(envelope.original_content or b"").decode(),
            "ehlo": session.host_name,
            "auth_mechanism": getattr(session, "astel_mechanism", None),
            "auth_user": (session.auth_data.login.decode()
                          if isinstance(session.auth_data, LoginPassword) else None),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "mail_options": envelope.mail_options,
        }
        with open(self.out, "a") as f:
            f.write(json.dumps(record) + "\n")
        return "250 2.0.0 Queued"

    async def handle_AUTH(self, server, session, envelope, args):
        session.astel_mechanism = args[0].upper()
        from aiosmtpd.smtp import MISSING
        return MISSING


def authenticator(args):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.secret)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return check


def main():
    args = parse_args()
    handler = Handler(args)
    offered = {m for m in args.auth.upper().split(",") if m}
    exclude = [m for m in ("PLAIN", "LOGIN", "XOAUTH2") if m not in offered]
    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def factory():
        smtp = SMTP(
            handler,
            hostname="peer.example.test",
            tls_context=context if args.mode == "starttls" else None,
            require_starttls=args.mode == "starttls",
            # STARTTLS mode offers AUTH only after the upgrade; without mechanisms AUTH is not offered at all.
            auth_require_tls=args.mode == "starttls" or not offered,
            authenticator=authenticator(args),
            auth_exclude_mechanism=exclude,
            enable_SMTPUTF8=args.smtputf8,
            decode_data=False,
        )
        return smtp

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=args.port, ssl=context if args.mode == "tls" else None))
    print("ready", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
