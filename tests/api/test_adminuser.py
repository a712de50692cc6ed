"""Administrator accounts, login with lock-out, the login log, session, logout and password change."""

import hashlib
import time

import pytest

WRONG = {"code": 7000, "msg": "用户名或密码错误"}
LOCKED = {"code": 7000, "msg": "登录失败次数过多，账号已锁定，请 15 分钟后再试"}
FAIL_PREFIX = "admin:login:fail:"


@pytest.fixture
def cleanup(db, rds):
    """Removes the accounts, log rows and counters of names starting with t_adm."""
    def clean():
        with db.cursor() as cur:
            cur.execute("DELETE FROM ADMIN_USER WHERE ACCOUNT LIKE 't\\_adm%%' OR PHONE LIKE '555%%'")
            cur.execute("DELETE FROM ADMIN_LOGIN_LOG WHERE ACCOUNT LIKE 't\\_adm%%'")
        for key in rds.scan_iter(FAIL_PREFIX + "[tT]_[aA][dD][mM]*"):
            rds.delete(key)
    clean()
    yield
    clean()


def insert_admin(db, account, password, status="1", type_=1, id_=None):
    id_ = id_ or str(int(time.time() * 1000000))[-14:]
    with db.cursor() as cur:
        cur.execute("INSERT INTO ADMIN_USER (ID, ACCOUNT, PASSWORD, STATUS, TYPE, DELETED) VALUES (%s,%s,%s,%s,%s,0)",
                    (id_, account, password, status, type_))
    return id_


def stored(db, account, column="PASSWORD"):
    with db.cursor() as cur:
        cur.execute(f"SELECT {column} FROM ADMIN_USER WHERE ACCOUNT = %s", (account,))
        return cur.fetchone()[column]


def login(api, account, password, **kw):
    return api.post("/vemo/admin/user/login", json={"account": account, "password": password}, **kw)


def log_rows(db, account):
    with db.cursor() as cur:
        cur.execute("SELECT ACCOUNT, IP, STATUS, FAIL_REASON FROM ADMIN_LOGIN_LOG WHERE ACCOUNT = %s ORDER BY ID",
                    (account,))
        return cur.fetchall()


@pytest.mark.parametrize("body, msg", [
    ({}, "账号不能为空; 密码不能为空"),
    ({"account": "  ", "password": "x"}, "账号不能为空"),
    ({"account": "a", "password": " \t"}, "密码不能为空"),
    ({"account": 5, "password": "x"}, "账号不能为空"),
])
def test_login_validation(api, body, msg):
    assert api.post("/vemo/admin/user/login", json=body).json() == {"code": 400, "msg": msg}


def test_lockout_sequence(api, db, rds, cleanup):
    # Five failures lock the name, even for the right password; the lock ends with the counter's TTL.
    insert_admin(db, "t_adm_lock", hashlib.md5(b"right-pw").hexdigest())
    key = FAIL_PREFIX + "t_adm_lock"
    for i in range(5):
        assert login(api, "t_adm_lock", "wrong").json() == WRONG
        assert rds.get(key) == str(i + 1)
    assert 890 <= rds.ttl(key) <= 900
    assert login(api, "t_adm_lock", "right-pw").json() == LOCKED
    assert login(api, "t_adm_lock", "wrong").json() == LOCKED
    assert rds.get(key) == "5"
    reasons = [(r["STATUS"], r["FAIL_REASON"]) for r in log_rows(db, "t_adm_lock")]
    assert reasons == [(0, "账号或密码错误")] * 5 + [(0, "账号已锁定")] * 2

    rds.pexpire(key, 1)
    deadline = time.monotonic() + 5
    while rds.exists(key) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert login(api, "t_adm_lock", "right-pw").json()["code"] == 0
    assert not rds.exists(key)
    assert log_rows(db, "t_adm_lock")[-1]["STATUS"] == 1


def test_unknown_names_count_and_trailing_blank_is_its_own_name(api, rds, cleanup):
    for _ in range(5):
        assert login(api, "t_adm_ghost", "x").json() == WRONG
    assert login(api, "t_adm_ghost", "x").json() == LOCKED
    assert login(api, "t_adm_ghost ", "x").json() == WRONG
    assert rds.get(FAIL_PREFIX + "t_adm_ghost ") == "1"


@pytest.mark.parametrize("variant", ["T_ADM_CASE", "t_adm_case ", "T_adm_Case  "])
def test_case_and_blank_variants_do_not_reach_a_locked_account(api, db, rds, cleanup, variant):
    """Variants of a locked name are names of their own: they count on their own keys and never log in."""
    insert_admin(db, "t_adm_case", hashlib.md5(b"right-pw").hexdigest())
    for _ in range(5):
        assert login(api, "t_adm_case", "wrong").json() == WRONG
    assert login(api, "t_adm_case", "right-pw").json() == LOCKED

    assert login(api, variant, "right-pw").json() == WRONG
    assert rds.get(FAIL_PREFIX + variant) == "1"
    assert 890 <= rds.ttl(FAIL_PREFIX + variant) <= 900
    assert rds.get(FAIL_PREFIX + "t_adm_case") == "5"
    # The password was never checked: a matching legacy digest would have been upgraded to bcrypt.
    assert stored(db, "t_adm_case") == hashlib.md5(b"right-pw").hexdigest()
    last = log_rows(db, "t_adm_case")[-1]
    assert (last["ACCOUNT"], last["STATUS"], last["FAIL_REASON"]) == (variant, 0, "账号或密码错误")


def test_stored_name_with_a_trailing_blank_is_found_only_with_it(api, db, rds, cleanup):
    """The lookup compares bytes both ways: a stored "name " is not the account "name"."""
    insert_admin(db, "t_adm_sp ", "pw-space-1")
    assert login(api, "t_adm_sp", "pw-space-1").json() == WRONG
    assert rds.get(FAIL_PREFIX + "t_adm_sp") == "1"
    body = login(api, "t_adm_sp ", "pw-space-1").json()
    assert body["code"] == 0 and body["data"]["account"] == "t_adm_sp "
    assert not rds.exists(FAIL_PREFIX + "t_adm_sp ")


def test_concurrent_failures_all_count(api, rds, cleanup):
    # Parallel guesses must not slip past the lock-out by racing the counter.
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: login(api, "t_adm_race", "x").json(), range(8)))
    assert all(a["code"] == 7000 for a in answers)
    assert int(rds.get(FAIL_PREFIX + "t_adm_race")) >= 5
    assert login(api, "t_adm_race", "x").json() == LOCKED


def test_parallel_guesses_get_five_checks_in_all(api, db, rds, admin_token, cleanup):
    """Guesses sent at once must not outrun the lock-out: only five passwords are ever checked."""
    assert api.post("/vemo/admin/user/add", json={"account": "t_adm_burst", "password": "right-pw-1", "status": "1"},
                    token=admin_token).json()["code"] == 0
    from collections import Counter
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(30) as pool:
        answers = list(pool.map(lambda i: login(api, "t_adm_burst", f"guess-{i}").json()["msg"], range(30)))
    assert Counter(answers) == {WRONG["msg"]: 5, LOCKED["msg"]: 25}
    assert rds.get(FAIL_PREFIX + "t_adm_burst") == "5"
    assert 890 <= rds.ttl(FAIL_PREFIX + "t_adm_burst") <= 900
    reasons = Counter(r["FAIL_REASON"] for r in log_rows(db, "t_adm_burst"))
    assert reasons == {"账号或密码错误": 5, "账号已锁定": 25}


@pytest.mark.parametrize("status, counter", [("0", "3"), ("1", None)])
def test_counter_after_a_right_password(api, db, rds, cleanup, status, counter):
    """A disabled account leaves the counter and its window as they were; a login clears it."""
    insert_admin(db, "t_adm_right", "plain-pw", status=status)
    rds.setex(FAIL_PREFIX + "t_adm_right", 500, "3")
    assert login(api, "t_adm_right", "plain-pw").json()["code"] == (7000 if counter else 0)
    assert rds.get(FAIL_PREFIX + "t_adm_right") == counter
    if counter:
        assert 490 <= rds.ttl(FAIL_PREFIX + "t_adm_right") <= 500


@pytest.mark.parametrize("legacy", ["md5", "plain"])
def test_legacy_password_is_upgraded_at_login(api, db, cleanup, legacy):
    pw = "legacy-pw-1"
    stored_form = hashlib.md5(pw.encode()).hexdigest() if legacy == "md5" else pw
    insert_admin(db, "t_adm_legacy", stored_form)
    assert login(api, "t_adm_legacy", pw).json()["code"] == 0
    new_hash = stored(db, "t_adm_legacy")
    assert new_hash.startswith("$2a$10$")
    assert login(api, "t_adm_legacy", pw).json()["code"] == 0
    assert stored(db, "t_adm_legacy") == new_hash


def test_upper_case_md5_never_matches(api, db, cleanup):
    insert_admin(db, "t_adm_upper", hashlib.md5(b"pw-upper").hexdigest().upper())
    assert login(api, "t_adm_upper", "pw-upper").json() == WRONG


@pytest.mark.parametrize("status, code", [("0", 7000), (None, 7000), ("11", 0), ("1", 0)])
def test_status_decides_after_the_upgrade(api, db, cleanup, status, code):
    insert_admin(db, "t_adm_status", "plain-pw", status=status)
    body = login(api, "t_adm_status", "plain-pw").json()
    assert body["code"] == code
    if code:
        assert body["msg"] == "用户已注销"
    assert stored(db, "t_adm_status").startswith("$2a$10$")


def test_login_answer_session_and_cookie(api, db, rds, cleanup):
    id_ = insert_admin(db, "t_adm_ok", "pw-ok-123", type_=None)
    r = login(api, "t_adm_ok", "pw-ok-123", headers={"X-Forwarded-For": "203.0.113.9, 10.0.0.1"})
    body = r.json()
    assert body["code"] == 0 and body["msg"] == "SUCCESS"
    data = body["data"]
    assert list(data) == ["account", "id", "token", "type"]
    assert (data["account"], data["id"], data["type"]) == ("t_adm_ok", id_, 2)
    token = data["token"]
    assert len(token) == 32 and all(c in "0123456789abcdef" for c in token)
    assert r.headers["Set-Cookie"] == f"token={token}; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"
    assert rds.get("global:login:token:" + token) == (
        f'{{"account":"t_adm_ok","id":"{id_}","kind":"admin","token":"{token}","type":2}}')
    assert rds.smembers("global:login:sessions:admin:" + id_) == {token}
    assert 604790 <= rds.ttl("global:login:token:" + token) <= 604800
    assert log_rows(db, "t_adm_ok")[-1] == {"ACCOUNT": "t_adm_ok", "IP": "203.0.113.9", "STATUS": 1,
                                            "FAIL_REASON": None}
    assert stored(db, "t_adm_ok", "LAST_LOGIN_TIME") is not None


def test_forwarding_headers_only_from_trusted_proxies(spawn_server, db, cleanup):
    import requests
    s = spawn_server({"TRUSTED_PROXIES": "192.0.2.1"})
    requests.post(s.base_url + "/vemo/admin/user/login", json={"account": "t_adm_proxy", "password": "x"},
                  headers={"X-Forwarded-For": "203.0.113.7"}, timeout=10)
    ip = log_rows(db, "t_adm_proxy")[-1]["IP"]
    assert ip.startswith("127.0.0.1:")


def test_forwarding_header_choice(api, db, cleanup):
    login(api, "t_adm_fwd", "x", headers={"X-Forwarded-For": "unknown", "X-Real-IP": "198.51.100.4"})
    assert log_rows(db, "t_adm_fwd")[-1]["IP"] == "198.51.100.4"


def test_login_log_order_filter_and_paging(api, db, admin_token, cleanup):
    with db.cursor() as cur:
        cur.executemany("INSERT INTO ADMIN_LOGIN_LOG (ACCOUNT, IP, STATUS, CREATE_TIME) VALUES (%s,'ip',0,%s)", [
            ("t_adm_log", "2030-01-01 10:00:00"), ("t_adm_log", "2030-01-01 10:00:00"),
            ("t_adm_log", "2030-01-02 10:00:00")])
    r = api.post("/vemo/admin/user/loginLog", json={"param": {"account": "t_adm_log"}}, token=admin_token).json()
    assert (r["code"], r["msg"], r["allCount"], r["pageNum"], r["pageSize"], r["pageCount"]) == (
        0, "success", 3, 1, 20, 1)
    items = r["data"]["items"]
    assert [i["createTime"] for i in items] == ["2030-01-02 10:00:00", "2030-01-01 10:00:00", "2030-01-01 10:00:00"]
    assert items[1]["id"] > items[2]["id"]
    assert list(items[0]) == ["id", "account", "ip", "status", "failReason", "createTime"]
    r = api.post("/vemo/admin/user/loginLog", json={"pageNum": 2, "pageSize": 2, "param": {"account": "t_adm_log"}},
                 token=admin_token).json()
    assert (r["pageCount"], len(r["data"]["items"])) == (2, 1)


def test_list_paging_and_filter(api, db, admin_token, cleanup):
    for i in range(3):
        insert_admin(db, f"t_adm_list{i}", "x", id_=f"9999000000000{i}")
    with db.cursor() as cur:
        cur.execute("UPDATE ADMIN_USER SET PHONE = CONCAT('555', ID) WHERE ACCOUNT LIKE 't\\_adm\\_list%%'")
    r = api.post("/vemo/admin/user/list", json={"pageNum": 0, "pageSize": 2, "param": {"phone": "5559999"}},
                 token=admin_token).json()
    assert (r["code"], r["msg"], r["allCount"], r["pageCount"], r["pageNum"], r["pageSize"]) == (
        0, "success", 3, 2, 0, 2)
    page = r["data"]
    assert page["total"] == 3 and page["pages"] == 2 and page["size"] == 2
    assert page["navigatepageNums"] == [1, 2] and page["startRow"] == 1 and page["endRow"] == 2
    assert all(row["password"] is None for row in page["list"])
    assert list(page["list"][0]) == ["id", "account", "password", "identityName", "lastLoginTime", "status",
                                     "type", "deleted", "name", "phone", "lastLoginIp"]
    r = api.post("/vemo/admin/user/list", json={"pageSize": 0}, token=admin_token).json()
    assert r["data"]["list"] == [] and r["data"]["pages"] == 0
    r = api.post("/vemo/admin/user/list", json={"pageSize": -1}, token=admin_token).json()
    assert r == {"code": 8000, "msg": "系统繁忙，请稍后重试"}


def test_add_update_delete(api, db, admin_token, cleanup):
    r = api.post("/vemo/admin/user/add", json={"id": "ignored", "account": "t_adm_new", "password": "  pw-new-1 ",
                                               "status": " 1 ", "type": 2, "phone": "555111"}, token=admin_token)
    assert r.json() == {"code": 0, "msg": "SUCCESS"}
    with db.cursor() as cur:
        cur.execute("SELECT * FROM ADMIN_USER WHERE ACCOUNT = 't_adm_new'")
        row = cur.fetchone()
    assert row["ID"] != "ignored" and len(row["ID"]) == 14 and row["ID"].isdigit()
    assert row["STATUS"] == "1" and row["TYPE"] == 2 and row["DELETED"] == 0
    assert row["PASSWORD"].startswith("$2a$10$")
    assert login(api, "t_adm_new", "pw-new-1").json()["code"] == 0

    bcrypt_form = "$2b$10$" + "a" * 53
    r = api.post("/vemo/admin/user/update", json={"id": row["ID"], "password": bcrypt_form, "lastLoginIp": "1.2.3.4"},
                 token=admin_token)
    assert r.json()["code"] == 0
    assert stored(db, "t_adm_new") == bcrypt_form
    assert stored(db, "t_adm_new", "LAST_LOGIN_IP") == "1.2.3.4"
    api.post("/vemo/admin/user/update", json={"id": row["ID"], "password": "other-pw"}, token=admin_token)
    assert stored(db, "t_adm_new").startswith("$2a$10$")
    api.post("/vemo/admin/user/update", json={"id": row["ID"], "password": ""}, token=admin_token)
    assert login(api, "t_adm_new", "other-pw").json()["code"] == 0

    assert api.post("/vemo/admin/user/delete", json={}, token=admin_token).json() == {"code": 1, "msg": "id 不能为空"}
    assert api.post("/vemo/admin/user/delete", json={"id": "no-such-id"}, token=admin_token).json()["code"] == 0
    assert api.post("/vemo/admin/user/delete", json={"id": row["ID"]}, token=admin_token).json()["code"] == 0
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) AS n FROM ADMIN_USER WHERE ID = %s", (row["ID"],))
        assert cur.fetchone()["n"] == 0


@pytest.mark.parametrize("type_", [2, None, 0])
def test_only_a_full_administrator_manages_accounts(api, db, admin_token, cleanup, type_):
    """An administrator without the full menu can neither raise itself nor add, change or remove accounts."""
    me = insert_admin(db, "t_adm_plain", "plain-pw-1", type_=type_)
    boss = insert_admin(db, "t_adm_boss", "boss-pw-1", id_="99990000000077")
    token = login(api, "t_adm_plain", "plain-pw-1").json()["data"]["token"]
    denied = {"code": 7000, "msg": "无权限操作"}
    assert api.post("/vemo/admin/user/update", json={"id": me, "type": 1}, token=token).json() == denied
    assert api.post("/vemo/admin/user/update", json={"id": boss, "password": "taken-over"}, token=token).json() == denied
    assert api.post("/vemo/admin/user/add", json={"account": "t_adm_mine", "password": "pw-mine-1", "status": "1",
                                                  "type": 1}, token=token).json() == denied
    assert api.post("/vemo/admin/user/delete", json={"id": boss}, token=token).json() == denied
    assert stored(db, "t_adm_plain", "TYPE") == type_
    assert stored(db, "t_adm_boss") == "boss-pw-1"
    assert stored_missing(db, "t_adm_mine")
    # What every administrator may still do: read the accounts and change the own password.
    assert api.post("/vemo/admin/user/list", json={"pageNum": 1, "pageSize": 5}, token=token).json()["code"] == 0
    assert api.post("/vemo/admin/user/updatePassword", json={"oldPassword": "plain-pw-1", "password": "plain-pw-2"},
                    token=token).json() == {"code": 0, "msg": "SUCCESS"}
    # A full administrator may.
    assert api.post("/vemo/admin/user/update", json={"id": me, "type": 1}, token=admin_token).json()["code"] == 0
    assert stored(db, "t_adm_plain", "TYPE") == 1


def test_blank_password_is_stored_empty_and_never_matches(api, db, admin_token, cleanup):
    api.post("/vemo/admin/user/add", json={"account": "t_adm_blank", "password": "   ", "status": "1"},
             token=admin_token)
    assert stored(db, "t_adm_blank") == ""
    assert login(api, "t_adm_blank", "x").json() == WRONG


def test_password_over_72_bytes_is_refused_not_truncated(api, db, admin_token, cleanup):
    r = api.post("/vemo/admin/user/add", json={"account": "t_adm_long", "password": "x" * 73}, token=admin_token)
    assert r.json()["code"] == 8000
    assert stored_missing(db, "t_adm_long")


def stored_missing(db, account):
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) AS n FROM ADMIN_USER WHERE ACCOUNT = %s", (account,))
        return cur.fetchone()["n"] == 0


def test_session_logout_and_password_change(api, db, rds, admin_token, cleanup):
    insert_admin(db, "t_adm_me", "old-pw-1")
    token = login(api, "t_adm_me", "old-pw-1").json()["data"]["token"]
    me = api.get("/vemo/admin/user/session", token=token).json()
    assert me["code"] == 0
    assert list(me["data"]) == ["id", "account", "identityName", "status", "lastLoginTime", "type", "name", "phone",
                                "lastLoginIp"]

    change = "/vemo/admin/user/updatePassword"
    assert api.post(change, json={"password": "new-pw-1"}, token=token).json() == {"code": 500, "msg": "请输入当前密码"}
    assert api.post(change, json={"oldPassword": "wrong", "password": "12345"}, token=token).json() == {
        "code": 500, "msg": "新密码至少6位"}
    assert api.post(change, json={"oldPassword": "wrong", "password": "new-pw-1"}, token=token).json() == {
        "code": 500, "msg": "当前密码不正确"}
    assert not rds.exists(FAIL_PREFIX + "t_adm_me")
    assert api.post(change, json={"oldPassword": "old-pw-1", "password": "new-pw-1"}, token=token).json() == {
        "code": 0, "msg": "SUCCESS"}
    assert login(api, "t_adm_me", "new-pw-1").json()["code"] == 0

    # Logout ends the session whether the token came in the header or in the cookie.
    assert api.post("/vemo/admin/user/logout", token=token).json() == {"code": 0, "msg": "SUCCESS"}
    assert not rds.exists("global:login:token:" + token)
    assert api.get("/vemo/admin/user/session", token=token).json() == {"code": 401, "msg": "请先登录"}
    by_cookie = login(api, "t_adm_me", "new-pw-1").json()["data"]["token"]
    assert api.post("/vemo/admin/user/logout", cookies={"token": by_cookie}).json() == {"code": 0, "msg": "SUCCESS"}
    assert not rds.exists("global:login:token:" + by_cookie)
    assert api.get("/vemo/admin/user/session", cookies={"token": by_cookie}).json() == {"code": 401, "msg": "请先登录"}
