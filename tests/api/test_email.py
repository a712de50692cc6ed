"""E-mail binding, status, password reset and code delivery against the real server, MariaDB and Redis.

Members and their sessions are written straight into MariaDB and Redis; every row, code and key a test
makes is removed afterwards. Codes are read from EMAIL_VERIFICATION, since no answer carries them.
"""

import concurrent.futures
import email
import email.policy
import hashlib
import itertools
import json
import random
import re
import secrets
import socketserver
import threading
from datetime import timedelta

import pytest
import requests

from conftest import Api, free_port

SEND_BIND = "/vemo/web/email/sendBindCode"
BIND = "/vemo/web/email/bind"
UNBIND = "/vemo/web/email/unbind"
STATUS = "/vemo/web/email/status"
SEND_RESET = "/vemo/web/email/sendResetCode"
VERIFY_RESET = "/vemo/web/email/verifyResetCode"
RESET = "/vemo/web/email/resetPassword"
LOGIN = "/vemo/web/member/login"

SESSION_PREFIX = "global:login:token:"
ISSUED = {"code": 0, "msg": "ok", "data": {"expireMinutes": 5}}
DONE = {"code": 0, "msg": "SUCCESS", "data": "ok"}
BUSY = {"code": 8000, "msg": "系统繁忙，请稍后重试"}

_run = random.randrange(10**5, 10**6)
_serial = itertools.count(1)


def refused(msg, code=400):
    return {"code": code, "msg": msg, "data": None}


def other_code(code):
    """A valid-looking six-digit code that differs from `code`."""
    return str((int(code) - 100000 + 1) % 900000 + 100000)


class Mailboxes:
    """Hands out members (row plus session) and addresses; removes everything made with them afterwards."""

    def __init__(self, db, rds):
        self.db = db
        self.rds = rds
        self.phones = []
        self.addresses = []
        self.tokens = []

    def address(self, local="user"):
        a = f"{local}{_run}x{next(_serial)}@mail-test.example.com"
        self.addresses.append(a)
        return a

    def member(self, password="oldpass1", email=None, verified=0, deleted=0):
        """A member whose stored password is the older MD5 form (login still accepts it) and a session."""
        phone = f"137{_run:06d}{next(_serial):02d}"[-11:]
        self.phones.append(phone)
        self.sql("INSERT INTO MEMBER_INFO (ID, PASSWORD, LEVEL, STATUS, DELETED, EMAIL, EMAIL_VERIFIED) "
                 "VALUES (%s,%s,1,0,%s,%s,%s)", phone, hashlib.md5(password.encode()).hexdigest(), deleted,
                 email, verified)
        return phone, self.session(phone)

    def session(self, phone):
        token = secrets.token_hex(16)
        self.rds.setex(SESSION_PREFIX + token, 3600,
                       json.dumps({"account": phone, "id": phone, "token": token, "type": 1}))
        self.tokens.append(token)
        return token

    def sql(self, statement, *args):
        with self.db.cursor() as c:
            c.execute(statement, args)
            return list(c.fetchall())

    def row(self, phone):
        return self.sql("SELECT * FROM MEMBER_INFO WHERE ID=%s", phone)[0]

    def codes(self, address=None, member=None):
        """Stored codes, newest first, of an address (compared as the table compares it) or a member."""
        if address is not None:
            return self.sql("SELECT * FROM EMAIL_VERIFICATION WHERE EMAIL=%s ORDER BY CREATE_TIME DESC", address)
        return self.sql("SELECT * FROM EMAIL_VERIFICATION WHERE MEMBER_ID=%s ORDER BY CREATE_TIME DESC", member)

    def interval_passed(self, path, address):
        """Stands for the minute between two codes of an address and type having passed."""
        kind = "RESET" if path == SEND_RESET else "BIND"
        self.rds.delete(f"email:code:sent:{kind}:{address.strip().lower()}")

    def cleanup(self):
        for a in self.addresses:
            for kind in ("BIND", "RESET"):
                self.rds.delete(f"email:code:sent:{kind}:{a.lower()}", f"email:code:day:{kind}:{a.lower()}")
        for p in self.phones:
            self.sql("DELETE FROM MEMBER_INFO WHERE ID=%s", p)
            self.sql("DELETE FROM EMAIL_VERIFICATION WHERE MEMBER_ID=%s", p)
        for a in self.addresses:
            self.sql("DELETE FROM EMAIL_VERIFICATION WHERE EMAIL=%s", a)
        if self.tokens:
            self.rds.delete(*[SESSION_PREFIX + t for t in self.tokens])


@pytest.fixture
def boxes(db, rds):
    helper = Mailboxes(db, rds)
    yield helper
    helper.cleanup()


def call(api, path, body=None, token=None, raw=None):
    r = api.post(path, json=body, token=token, raw=raw)
    assert r.status_code == 200, r.text
    return r.json()


def issue(api, boxes, path, address, token=None):
    """Asks for a code (after the minute between two codes has passed) and returns its stored row."""
    boxes.interval_passed(path, address)
    assert call(api, path, {"email": address}, token) == ISSUED
    kind = "RESET" if path == SEND_RESET else "BIND"
    rows = [r for r in boxes.codes(address.strip()) if r["TYPE"] == kind]
    assert rows, "no code stored"
    return rows[0]


# --- binding, unbinding, status -------------------------------------------------------------------


def test_bind_unbind_status(api, boxes):
    """The whole binding road: the stored code row, the bound member, the status, and unbinding."""
    phone, token = boxes.member()
    address = boxes.address()
    assert call(api, STATUS, {}, token) == {"code": 0, "msg": "SUCCESS", "data": {"email": None, "emailVerified": False}}

    answer = api.post(SEND_BIND, json={"email": f"  {address}\t"}, token=token)
    assert answer.json() == ISSUED
    [row] = boxes.codes(member=phone)
    assert row["EMAIL"] == address  # trimmed
    assert re.fullmatch(r"[1-9][0-9]{5}", row["CODE"])
    assert row["CODE"] not in answer.text
    assert re.fullmatch(r"[0-9a-f]{32}", row["ID"])
    assert (row["TYPE"], row["FAILED_ATTEMPTS"]) == ("BIND", 0)
    assert row["EXPIRE_TIME"] - row["CREATE_TIME"] == timedelta(seconds=300)

    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == DONE
    member = boxes.row(phone)
    assert (member["EMAIL"], member["EMAIL_VERIFIED"]) == (address, 1)
    assert member["UPDATE_TIME"] is not None
    assert boxes.codes(member=phone) == []  # used up
    assert call(api, STATUS, {}, token)["data"] == {"email": address, "emailVerified": True}
    # The same code does not bind twice.
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == refused("err_code_invalid_or_expired")

    assert call(api, UNBIND, {}, token) == DONE
    member = boxes.row(phone)
    assert (member["EMAIL"], member["EMAIL_VERIFIED"]) == ("", 0)
    assert call(api, STATUS, {}, token)["data"] == {"email": "", "emailVerified": False}


def test_status_of_missing_member(api, boxes):
    """A session whose member row is gone answers 401 用户不存在."""
    token = boxes.session("13700000000x")
    assert call(api, STATUS, {}, token) == refused("用户不存在", 401)


@pytest.mark.parametrize("path", [SEND_BIND, BIND, UNBIND, STATUS])
def test_session_required(api, boxes, path):
    """Without a session nothing is stored or changed."""
    address = boxes.address()
    r = call(api, path, {"email": address, "code": "123456"})
    assert r["code"] == 401
    assert boxes.codes(address) == []


def test_expired_code(api, boxes):
    """A code past its EXPIRE_TIME no longer binds; one just before it still does."""
    phone, token = boxes.member()
    address = boxes.address()
    row = issue(api, boxes, SEND_BIND, address, token)
    boxes.sql("UPDATE EMAIL_VERIFICATION SET EXPIRE_TIME = NOW() - INTERVAL 1 SECOND WHERE ID=%s", row["ID"])
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == refused("err_code_invalid_or_expired")
    assert boxes.row(phone)["EMAIL"] is None
    assert len(boxes.codes(address)) == 1  # an expired row is left in place

    row = issue(api, boxes, SEND_BIND, address, token)
    boxes.sql("UPDATE EMAIL_VERIFICATION SET EXPIRE_TIME = NOW() + INTERVAL 3 SECOND WHERE ID=%s", row["ID"])
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == DONE


def test_newer_code_voids_older(api, boxes):
    """A second bind code replaces the member's first; a reset code never binds."""
    phone, token = boxes.member()
    first_address, second_address = boxes.address(), boxes.address()
    first = issue(api, boxes, SEND_BIND, first_address, token)
    # A code the server never issues, so only the stored row can make it match.
    boxes.sql("UPDATE EMAIL_VERIFICATION SET CODE='099999' WHERE ID=%s", first["ID"])
    second = issue(api, boxes, SEND_BIND, second_address, token)
    assert [r["ID"] for r in boxes.codes(member=phone)] == [second["ID"]]
    assert call(api, BIND, {"email": first_address, "code": "099999"}, token) == refused("err_code_invalid_or_expired")

    owner, _ = boxes.member(email=second_address, verified=1)
    reset = issue(api, boxes, SEND_RESET, second_address)
    assert reset["TYPE"] == "RESET" and reset["MEMBER_ID"] == owner
    boxes.sql("UPDATE MEMBER_INFO SET EMAIL='' WHERE ID=%s", owner)  # the address is free to bind again
    boxes.sql("DELETE FROM EMAIL_VERIFICATION WHERE ID=%s", second["ID"])
    assert call(api, BIND, {"email": second_address, "code": reset["CODE"]}, token) == \
        refused("err_code_invalid_or_expired")
    assert boxes.row(phone)["EMAIL"] is None


def test_address_of_another_member(api, boxes):
    """An address another member holds (in any case) cannot be bound; the own address can be re-sent."""
    address = boxes.address("Mixed")
    other, _ = boxes.member(email=address, verified=1)
    phone, token = boxes.member()
    assert call(api, SEND_BIND, {"email": address.lower()}, token) == refused("err_email_already_bound")
    assert boxes.codes(member=phone) == []

    # Bound by the other member after the code was sent: the bind refuses and the code is used up.
    boxes.sql("UPDATE MEMBER_INFO SET EMAIL='' WHERE ID=%s", other)
    row = issue(api, boxes, SEND_BIND, address, token)
    boxes.sql("UPDATE MEMBER_INFO SET EMAIL=%s WHERE ID=%s", address, other)
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == refused("err_email_already_bound")
    assert boxes.codes(member=phone) == []
    assert boxes.row(phone)["EMAIL"] is None

    # A deleted member's address is free; the caller's own bound address passes the check.
    boxes.sql("UPDATE MEMBER_INFO SET DELETED=1 WHERE ID=%s", other)
    mine = issue(api, boxes, SEND_BIND, address, token)
    assert call(api, BIND, {"email": address, "code": mine["CODE"]}, token) == DONE
    boxes.interval_passed(SEND_BIND, address)
    assert call(api, SEND_BIND, {"email": address}, token) == ISSUED


def test_one_code_binds_once_under_concurrency(api, boxes, base_url):
    """Simultaneous binds with one code: exactly one succeeds, the code is gone."""
    phone, token = boxes.member()
    address = boxes.address()
    row = issue(api, boxes, SEND_BIND, address, token)

    callers = 16
    start = threading.Barrier(callers)

    def bind(_):
        with requests.Session() as session:
            session.post(base_url + STATUS, headers={"token": token}, timeout=30)  # connected before the start
            start.wait(timeout=30)
            return session.post(base_url + BIND, json={"email": address, "code": row["CODE"]},
                                headers={"token": token}, timeout=30).json()

    with concurrent.futures.ThreadPoolExecutor(callers) as pool:
        answers = list(pool.map(bind, range(callers)))
    assert answers.count(DONE) == 1
    assert all(a == refused("err_code_invalid_or_expired") for a in answers if a != DONE)
    assert boxes.codes(address) == []


def test_code_not_stored_is_not_announced(api, boxes):
    """When the code cannot be stored the member is told of a failure, not that a code is on its way."""
    phone, token = boxes.member()
    address = boxes.address()
    boxes.sql("RENAME TABLE EMAIL_VERIFICATION TO EMAIL_VERIFICATION_AWAY")
    try:
        assert call(api, SEND_BIND, {"email": address}, token) == BUSY
    finally:
        boxes.sql("RENAME TABLE EMAIL_VERIFICATION_AWAY TO EMAIL_VERIFICATION")
    assert boxes.codes(address) == []
    issue(api, boxes, SEND_BIND, address, token)


# --- guessing ---------------------------------------------------------------------------------------


def test_wrong_guesses_void_the_code(api, boxes):
    """Five wrong codes, through any case or blank variant of the address, void it; four do not."""
    phone, token = boxes.member()
    address = boxes.address("Guess")
    variants = [address, address.upper(), f"  {address.lower()} ", f"\t{address}", address.swapcase()]

    row = issue(api, boxes, SEND_BIND, address, token)
    for n, variant in enumerate(variants[:4], 1):
        assert call(api, BIND, {"email": variant, "code": other_code(row["CODE"])}, token) == \
            refused("err_code_invalid_or_expired")
        assert boxes.codes(address)[0]["FAILED_ATTEMPTS"] == n
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == DONE

    boxes.sql("UPDATE MEMBER_INFO SET EMAIL=NULL, EMAIL_VERIFIED=0 WHERE ID=%s", phone)
    row = issue(api, boxes, SEND_BIND, address.upper(), token)
    for variant in variants:
        assert call(api, BIND, {"email": variant, "code": other_code(row["CODE"])}, token) == \
            refused("err_code_invalid_or_expired")
    assert boxes.codes(address) == []
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == refused("err_code_invalid_or_expired")
    assert boxes.row(phone)["EMAIL"] is None

    # A new code starts afresh.
    row = issue(api, boxes, SEND_BIND, address, token)
    assert row["FAILED_ATTEMPTS"] == 0
    assert call(api, BIND, {"email": address, "code": row["CODE"]}, token) == DONE


def test_reset_check_counts_guesses(api, boxes):
    """Guesses through the public check count as well: after five the right code resets nothing."""
    address = boxes.address()
    phone, _ = boxes.member(email=address.upper(), verified=1)
    before = boxes.row(phone)["PASSWORD"]
    row = issue(api, boxes, SEND_RESET, address)
    for _ in range(5):
        assert call(api, VERIFY_RESET, {"email": address, "code": other_code(row["CODE"])}) == \
            refused("err_code_invalid_or_expired")
    assert boxes.codes(address) == []
    assert call(api, VERIFY_RESET, {"email": address, "code": row["CODE"]}) == refused("err_code_invalid_or_expired")
    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "newpass1"}) == \
        refused("err_code_invalid_or_expired")
    assert boxes.row(phone)["PASSWORD"] == before


# --- password reset -------------------------------------------------------------------------------


def test_reset_password(api, boxes):
    """Check then reset with one code; the new password logs in, the old one no longer does."""
    address = boxes.address()
    phone, _ = boxes.member(password="oldpass1", email=address, verified=1)
    login = call(api, LOGIN, {"phone": phone, "password": "oldpass1"})
    assert login["code"] == 0
    boxes.tokens.append(login["data"]["token"])
    row = issue(api, boxes, SEND_RESET, f" {address.upper()} ")
    assert (row["MEMBER_ID"], row["TYPE"]) == (phone, "RESET")

    assert call(api, VERIFY_RESET, {"email": address, "code": row["CODE"]}) == DONE
    assert [r["ID"] for r in boxes.codes(address)] == [row["ID"]]  # the check keeps the code

    # Refusals before the code check leave the code usable.
    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "12345"}) == \
        refused("err_password_too_short")
    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "p" * 73}) == BUSY
    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "p" * 10000}) == BUSY
    assert [r["ID"] for r in boxes.codes(address)] == [row["ID"]]

    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "newpw6"}) == DONE
    member = boxes.row(phone)
    assert member["PASSWORD"].startswith("$2a$10$")
    assert boxes.codes(address) == []
    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "again1"}) == \
        refused("err_code_invalid_or_expired")

    assert call(api, LOGIN, {"phone": phone, "password": "oldpass1"}) == {"code": 7000, "msg": "密码错误"}
    login = call(api, LOGIN, {"phone": phone, "password": "newpw6"})
    assert login["code"] == 0
    boxes.tokens.append(login["data"]["token"])


def test_reset_code_only_for_registered_address(api, boxes):
    """An address nobody holds gets no code; a member unbound after the send cannot be reset."""
    address = boxes.address()
    assert call(api, SEND_RESET, {"email": address}) == refused("err_email_not_registered")
    assert boxes.codes(address) == []

    phone, _ = boxes.member(email=address, verified=1)
    row = issue(api, boxes, SEND_RESET, address)
    boxes.sql("UPDATE MEMBER_INFO SET EMAIL='' WHERE ID=%s", phone)
    before = boxes.row(phone)["PASSWORD"]
    assert call(api, RESET, {"email": address, "code": row["CODE"], "newPassword": "newpass1"}) == \
        refused("err_email_not_registered")
    assert boxes.row(phone)["PASSWORD"] == before


# --- bad input ----------------------------------------------------------------------------------------

LONG = "x" * 10000
LONG_ADDRESS = "a" * 9990 + "@example.com"  # passes the syntax check, not the length limit

BAD_INPUT = [
    (SEND_BIND, {}, refused("err_email_required")),
    (SEND_BIND, {"email": "   "}, refused("err_email_required")),
    (SEND_BIND, {"email": 12345}, refused("err_email_required")),
    (SEND_BIND, {"email": ["E"]}, refused("err_email_required")),
    (SEND_BIND, "not json", refused("err_email_required")),
    (SEND_BIND, {"email": LONG}, refused("err_invalid_email")),
    (SEND_BIND, {"email": LONG_ADDRESS}, refused("err_invalid_email")),
    (SEND_BIND, {"email": "user@exa mple.com"}, refused("err_invalid_email")),
    (BIND, {}, refused("err_email_required")),
    (BIND, {"email": "", "code": "123456"}, refused("err_email_required")),
    (BIND, {"email": "E"}, refused("err_code_required")),
    (BIND, {"email": "E", "code": 123456}, refused("err_code_required")),
    (BIND, {"email": "  ", "code": "123456"}, refused("err_invalid_email")),
    (BIND, {"email": LONG_ADDRESS, "code": "123456"}, refused("err_invalid_email")),
    (BIND, {"email": "E", "code": LONG}, refused("err_code_invalid_or_expired")),
    (BIND, {"email": {"a": 1}, "code": "123456"}, refused("err_email_required")),
    (UNBIND, "[1,2", DONE),
    (STATUS, LONG, {"code": 0, "msg": "SUCCESS", "data": {"email": "E", "emailVerified": True}}),
    (SEND_RESET, {}, refused("err_email_required")),
    (SEND_RESET, {"email": True}, refused("err_email_required")),
    (SEND_RESET, {"email": LONG}, refused("err_invalid_email")),
    (SEND_RESET, {"email": LONG_ADDRESS}, refused("err_invalid_email")),
    (SEND_RESET, {"email": "E@"}, refused("err_invalid_email")),
    (VERIFY_RESET, {}, refused("err_email_or_code_required")),
    (VERIFY_RESET, {"email": "E"}, refused("err_email_or_code_required")),
    (VERIFY_RESET, {"code": "123456"}, refused("err_email_or_code_required")),
    (VERIFY_RESET, {"email": "E", "code": 123456}, refused("err_email_or_code_required")),
    (VERIFY_RESET, {"email": LONG, "code": "123456"}, refused("err_code_invalid_or_expired")),
    (VERIFY_RESET, {"email": "E", "code": LONG}, refused("err_code_invalid_or_expired")),
    (RESET, {}, refused("err_email_code_password_required")),
    (RESET, {"email": "E", "code": "123456"}, refused("err_email_code_password_required")),
    (RESET, {"email": "E", "code": "123456", "newPassword": 1234567}, refused("err_email_code_password_required")),
    (RESET, {"email": "E", "code": "", "newPassword": "newpass1"}, refused("err_email_code_password_required")),
    (RESET, {"email": LONG, "code": "123456", "newPassword": "newpass1"}, refused("err_invalid_email")),
    (RESET, {"email": LONG_ADDRESS, "code": "123456", "newPassword": "newpass1"}, refused("err_invalid_email")),
    (RESET, {"email": "E", "code": "123456", "newPassword": "12345"}, refused("err_password_too_short")),
    (RESET, {"email": "E", "code": "123456", "newPassword": LONG}, BUSY),
    (RESET, {"email": "E", "code": LONG, "newPassword": "newpass1"}, refused("err_code_invalid_or_expired")),
]


def _with_address(value, address):
    if isinstance(value, dict):
        return {k: _with_address(v, address) for k, v in value.items()}
    if isinstance(value, list):
        return [_with_address(v, address) for v in value]
    if isinstance(value, str) and value.startswith("E"):
        return address + value[1:]
    return value


@pytest.mark.parametrize("path, body, expected", BAD_INPUT,
                         ids=[f"{p.rsplit('/', 1)[1]}-{i}" for i, (p, _, _) in enumerate(BAD_INPUT)])
def test_bad_input(api, boxes, path, body, expected):
    """Wrong types, missing fields and 10,000-character texts get a clear answer and store nothing."""
    address = boxes.address()
    phone, token = boxes.member(email=address, verified=1)
    before = boxes.row(phone)
    if isinstance(body, str):
        answer = call(api, path, token=token, raw=body)
    else:
        answer = call(api, path, _with_address(body, address), token)
    assert answer == _with_address(expected, address)
    assert boxes.codes(member=phone) == [] and boxes.codes(address) == []
    after = boxes.row(phone)
    if path == UNBIND:
        assert (after["EMAIL"], after["EMAIL_VERIFIED"]) == ("", 0)
    else:
        assert after == before


# --- delivery by SMTP -------------------------------------------------------------------------------


class SmtpListener:
    """A small SMTP server on a free port. It keeps every accepted message; with `refuse` set to "rcpt" or
    "data" it answers 5xx to the recipient or after the message text."""

    def __init__(self):
        self.messages = []  # dicts: mail_from, rcpt (list), data (bytes)
        self.refuse = None
        self.lock = threading.Lock()
        listener = self

        class Handler(socketserver.StreamRequestHandler):
            def send(self, line):
                self.wfile.write(line.encode() + b"\r\n")
                self.wfile.flush()

            def handle(self):
                self.send("220 listener.test ESMTP")
                mail_from, rcpt = None, []
                while True:
                    line = self.rfile.readline(65536)
                    if not line:
                        return
                    command = line.decode("ascii", "replace").rstrip("\r\n")
                    verb = command.split(" ", 1)[0].upper()
                    if verb in ("EHLO", "HELO"):
                        self.send("250 listener.test")
                    elif verb == "MAIL":
                        mail_from, rcpt = command[len("MAIL FROM:"):], []
                        self.send("250 OK")
                    elif verb == "RCPT":
                        if listener.refuse == "rcpt":
                            self.send("550 5.1.1 mailbox unavailable")
                        else:
                            rcpt.append(command[len("RCPT TO:"):])
                            self.send("250 OK")
                    elif verb == "DATA":
                        self.send("354 end with .")
                        lines = []
                        while True:
                            text = self.rfile.readline(65536)
                            if not text or text == b".\r\n":
                                break
                            lines.append(text[1:] if text.startswith(b"..") else text)
                        if listener.refuse == "data":
                            self.send("554 5.7.1 message refused")
                            continue
                        with listener.lock:
                            listener.messages.append({"mail_from": mail_from, "rcpt": rcpt, "data": b"".join(lines)})
                        self.send("250 OK queued")
                    elif verb == "QUIT":
                        self.send("221 bye")
                        return
                    elif verb in ("RSET", "NOOP"):
                        self.send("250 OK")
                    else:
                        self.send("502 not implemented")

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, name="smtp-listener", daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def smtp():
    listener = SmtpListener()
    yield listener
    listener.stop()


SENDER = "Vemo <codes@vemo.example.com>"


def mail_server(spawn_server, port):
    return spawn_server({"SMTP_URL": f"smtp://127.0.0.1:{port}", "SMTP_FROM": SENDER, "SMTP_USER": None,
                         "SMTP_PASSWORD": None})


@pytest.mark.parametrize("path", [SEND_BIND, SEND_RESET])
def test_code_arrives_by_smtp(boxes, spawn_server, smtp, path):
    """With SMTP_URL set the stored code reaches the address in a well-formed message, and is not logged."""
    server = mail_server(spawn_server, smtp.port)
    mail_api = Api(server.base_url)
    address = boxes.address()
    phone, token = boxes.member(email=address if path == SEND_RESET else None)
    row = issue(mail_api, boxes, path, address, token if path == SEND_BIND else None)

    assert len(smtp.messages) == 1
    sent = smtp.messages[0]
    assert sent["mail_from"] == "<codes@vemo.example.com>"
    assert sent["rcpt"] == [f"<{address}>"]
    message = email.message_from_bytes(sent["data"], policy=email.policy.default)
    assert [a.addr_spec for a in message["To"].addresses] == [address]
    assert message["From"] == SENDER
    assert message["Date"] and message["Message-ID"]
    assert message["Subject"] == "验证码 / Verification code"
    assert row["CODE"] in message.get_content()
    assert b"\r\n" in sent["data"] and b"\n" not in sent["data"].replace(b"\r\n", b"")
    assert row["CODE"] not in server.log_path.read_text()


@pytest.mark.parametrize("refuse", ["rcpt", "data", "closed"])
def test_refused_delivery_keeps_code(boxes, spawn_server, smtp, refuse):
    """A delivery refused with 5xx (or a closed port) still answers "ok" and the stored code stays usable."""
    smtp.refuse = refuse
    port = free_port() if refuse == "closed" else smtp.port
    server = mail_server(spawn_server, port)
    mail_api = Api(server.base_url)
    phone, token = boxes.member()
    address = boxes.address()
    row = issue(mail_api, boxes, SEND_BIND, address, token)
    assert smtp.messages == []
    log = server.log_path.read_text()
    assert "e-mail code delivery failed" in log
    assert row["CODE"] not in log and address not in log
    assert call(mail_api, BIND, {"email": address, "code": row["CODE"]}, token) == DONE
