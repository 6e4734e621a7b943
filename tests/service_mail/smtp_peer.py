#!/usr/bin/python3
"""An SMTP server on 127.0.0.1:25 for the service's mail tests, run inside the test's own
network namespace.  It records what it saw in the --out file, one event a line as
"event key=value ...", each message's data in <out>.data<N>; it says "ready" on standard
output once it listens, and ends when its standard input closes."""
import argparse
import socket
import ssl
import sys
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--mode", required=True,
                    choices=["normal", "mail503", "reject-auth", "plain-only", "starttls",
                             "starttls-454", "starttls-garbage", "close-after-greeting", "silent"])
parser.add_argument("--out", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

lock = threading.Lock()
messages = [0]


def word(value):
    if value is None:
        return "0"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (list, tuple)):
        return ",".join(word(v) for v in value)
    return str(value).replace(" ", "_").replace("\n", "_")


def record(event, **fields):
    with lock, open(args.out, "a") as out:
        out.write(" ".join([event] + ["%s=%s" % (k, word(v)) for k, v in fields.items()]) + "\n")


def record_message(data):
    with lock:
        messages[0] += 1
        with open("%s.data%d" % (args.out, messages[0]), "wb") as out:
            out.write(data)


def wait_for_stdin_close():
    sys.stdin.read()


def scripted_tls(conn):
    """A scripted dialogue: offers STARTTLS and AUTH and records the verb of every command it
    reads (an AUTH line records "auth").  starttls-454 answers STARTTLS with 454;
    starttls-garbage accepts it, then answers the handshake with plain text and closes."""
    replies = {
        "EHLO": b"250-peer\r\n250-STARTTLS\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n",
        "HELO": b"250 peer\r\n",
        "STARTTLS": b"454 4.7.0 TLS not available due to temporary reason\r\n",
        "AUTH": b"535 5.7.8 not here\r\n",
        "MAIL": b"250 OK\r\n",
        "RCPT": b"250 OK\r\n",
        "DATA": b"554 no data taken\r\n",
        "RSET": b"250 OK\r\n",
        "NOOP": b"250 OK\r\n",
    }
    with conn, conn.makefile("rb") as lines:
        conn.sendall(b"220 peer ESMTP\r\n")
        for line in lines:
            verb = line.split(b" ", 1)[0].strip().upper().decode("ascii", "replace")
            record("auth" if verb == "AUTH" else "command", verb=verb)
            if verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            if verb == "STARTTLS" and args.mode == "starttls-garbage":
                conn.sendall(b"220 2.0.0 go ahead\r\n")
                conn.recv(4096)  # the client's hello
                conn.sendall(b"this is no TLS server\r\n" * 8)
                return
            conn.sendall(replies.get(verb, b"500 unknown\r\n"))


def raw_server():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 25))
    listener.listen(8)
    held = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            record("connect")
            if args.mode in ("starttls-454", "starttls-garbage"):
                threading.Thread(target=scripted_tls, args=(conn,), daemon=True).start()
            elif args.mode == "close-after-greeting":
                conn.sendall(b"220 peer ESMTP\r\n")
                conn.close()
            else:
                held.append(conn)  # accepted, never answered

    threading.Thread(target=serve, daemon=True).start()
    print("ready", flush=True)
    wait_for_stdin_close()
    listener.close()


def smtp_server():
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            record("ehlo", tls=session.ssl is not None)
            return responses

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            if args.mode == "mail503":
                return "503 5.5.1 Error: authentication required"
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record_message(envelope.original_content or envelope.content)
            record("mail", sender=envelope.mail_from, recipients=envelope.rcpt_tos,
                   tls=session.ssl is not None, authenticated=session.authenticated)
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("ascii", "replace")
        password = auth_data.password.decode("ascii", "replace")
        ok = args.mode != "reject-auth" and login == "zduser" and password == "secret"
        record("auth", mechanism=mechanism, login=login, accepted=ok, tls=session.ssl is not None)
        return AuthResult(success=ok, handled=False)

    params = dict(authenticator=authenticator, auth_require_tls=False)
    if args.mode == "plain-only":
        params["auth_exclude_mechanism"] = ["LOGIN"]
    if args.mode == "starttls":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        params["tls_context"] = context
        params["auth_require_tls"] = True
    controller = Controller(Handler(), hostname="127.0.0.1", port=25, **params)
    controller.start()
    print("ready", flush=True)
    wait_for_stdin_close()
    controller.stop()


if args.mode in ("close-after-greeting", "silent", "starttls-454", "starttls-garbage"):
    raw_server()
else:
    smtp_server()
