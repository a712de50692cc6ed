"""Order status words: the back-office list, add (code assignment), update and soft delete, and the public
words endpoint the borrowers' clients read."""

import concurrent.futures

import pytest

OK = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
TIPS_ID_REQUIRED = {"code": 1, "msg": "tipsId required"}
ID_REQUIRED = {"code": 1, "msg": "id required"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
TOO_LONG = {"code": 7000, "msg": "参数过长"}

COLUMNS = ["TIPS_ID", "TIPS_NAME", "TIPS_NAME_EN", "TIPS_NAME_TW", "TIPS_NAME_MS", "TIPS_NAME_ES",
           "LOAN_ORDER_CONTENT", "LOAN_ORDER_CONTENT_EN", "LOAN_ORDER_CONTENT_TW", "LOAN_ORDER_CONTENT_MS",
           "LOAN_ORDER_CONTENT_ES", "LOAN_ORDER_STATUS", "ORDER_MESSAGE_CONTENT", "ORDER_MESSAGE_STATUS",
           "WITHDRAW_CONTENT", "WITHDRAW_STATUS", "DELETED"]
KEYS = ["tipsId", "tipsName", "tipsNameEn", "tipsNameTw", "tipsNameMs", "tipsNameEs", "loanOrderContent",
        "loanOrderContentEn", "loanOrderContentTw", "loanOrderContentMs", "loanOrderContentEs", "loanOrderStatus",
        "orderMessageContent", "orderMessageStatus", "withdrawContent", "withdrawStatus", "deleted"]
FULL = {"tipsName": "审核中", "tipsNameEn": "Under review", "tipsNameTw": "審核中", "tipsNameMs": "Dalam semakan",
        "tipsNameEs": "En revisión", "loanOrderContent": "正在审核", "loanOrderContentEn": "Reviewing",
        "loanOrderContentTw": "正在審核", "loanOrderContentMs": "Menyemak", "loanOrderContentEs": "Revisando",
        "loanOrderStatus": 1, "orderMessageContent": "消息", "orderMessageStatus": 0, "withdrawContent": "提现",
        "withdrawStatus": 1}


@pytest.fixture(autouse=True)
def own_words(db):
    """Each test starts from an empty words table; the deployment's words come back afterwards."""
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(COLUMNS)} FROM CONFIG_ORDER_WORDS")
        saved = cur.fetchall()
        cur.execute("DELETE FROM CONFIG_ORDER_WORDS")
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_ORDER_WORDS")
        for row in saved:
            cur.execute(f"INSERT INTO CONFIG_ORDER_WORDS ({', '.join(COLUMNS)}) VALUES ({','.join(['%s'] * 17)})",
                        list(row.values()))


def put_word(db, code, deleted=0, **cols):
    row = {"TIPS_ID": code, "TIPS_NAME": "name " + code, "DELETED": deleted}
    row.update(cols)
    with db.cursor() as cur:
        cur.execute(f"INSERT INTO CONFIG_ORDER_WORDS ({', '.join(row)}) VALUES ({','.join(['%s'] * len(row))})",
                    list(row.values()))


def words(db):
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(COLUMNS)} FROM CONFIG_ORDER_WORDS ORDER BY TIPS_ID")
        return {r["TIPS_ID"]: r for r in cur.fetchall()}


def post(api, path, token, body=None, **kw):
    return api.post("/vemo/admin/config/words/" + path, json=body, token=token, **kw).json()


# --- reading -----------------------------------------------------------------------------------------


def test_public_words_need_no_session_and_carry_every_column(api, admin_token, db):
    # The clients fetch all live words, every translation included, ordered by code; deleted ones are gone.
    put_word(db, "2", **{c: f"{c} 2" for c in COLUMNS[2:11] + ["ORDER_MESSAGE_CONTENT", "WITHDRAW_CONTENT"]},
             LOAN_ORDER_STATUS=3, ORDER_MESSAGE_STATUS=4, WITHDRAW_STATUS=5)
    put_word(db, "10", deleted=None)
    put_word(db, "1")
    put_word(db, "7", deleted=1)
    public = api.post("/vemo/web/config/orderWords").json()
    assert (public["code"], public["msg"]) == (0, "SUCCESS")
    items = public["data"]["items"]
    assert [i["tipsId"] for i in items] == ["1", "2"]
    assert list(items[1]) == KEYS
    assert items[1]["tipsNameEs"] == "TIPS_NAME_ES 2" and items[1]["withdrawContent"] == "WITHDRAW_CONTENT 2"
    assert (items[1]["loanOrderStatus"], items[1]["orderMessageStatus"], items[1]["withdrawStatus"]) == (3, 4, 5)
    assert items[0]["tipsNameEn"] is None and items[0]["deleted"] == 0
    assert post(api, "all", admin_token) == public
    assert api.post("/vemo/admin/config/words/all").json() == NOT_LOGGED_IN


def test_public_words_of_an_empty_table(api):
    # No words is an empty list, not null.
    assert api.post("/vemo/web/config/orderWords").json()["data"] == {"items": []}


@pytest.mark.parametrize("body, expected", [
    ({"pageNum": 1, "pageSize": 2}, {"pageCount": 2, "items": ["1", "2"]}),
    ({"pageNum": 2, "pageSize": 2}, {"pageCount": 2, "items": ["3"]}),
    ({"pageNum": 1, "pageSize": 0}, {"pageCount": 0, "items": []}),
    ({}, {"pageCount": 0, "items": []}),
    ({"pageNum": "1", "pageSize": "2"}, {"pageCount": 0, "items": []}),
    ({"pageNum": 0, "pageSize": 10}, None),
    ({"pageNum": 1, "pageSize": -1}, None),
    ({"pageNum": -9223372036854775807, "pageSize": 9223372036854775807}, None),
], ids=["page-1", "page-2", "size-0", "no-paging", "strings-ignored", "page-0", "negative-size", "huge"])
def test_list_pages_live_words_as_asked(api, admin_token, db, body, expected):
    # msg is lower-case "success"; paging is taken as sent and a negative limit or offset fails.
    for code in ("1", "2", "3"):
        put_word(db, code)
    put_word(db, "4", deleted=1)
    r = post(api, "list", admin_token, body)
    if expected is None:
        assert r == SYS_ERR
        return
    assert (r["code"], r["msg"], r["allCount"]) == (0, "success", 3)
    echoed = {k: v if isinstance(v, int) else 0 for k, v in {"pageNum": body.get("pageNum"),
                                                             "pageSize": body.get("pageSize")}.items()}
    assert (r["pageNum"], r["pageSize"]) == (echoed["pageNum"], echoed["pageSize"])
    assert {"pageCount": r["pageCount"], "items": [i["tipsId"] for i in r["data"]["items"]]} == expected


# --- add ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("existing, new_code", [
    ([], "1"),
    ([("1", 0), ("2", 0), ("7", 0)], "8"),
    ([("1", 0), ("abc", 0), ("-3", 0)], "2"),
    ([("1", 0), ("9", 1)], "10"),
    ([("+4", 0), ("99999999999999999999", 0)], "5"),
], ids=["empty", "gap", "non-numeric-ignored", "deleted-highest-counts", "sign-and-overflow"])
def test_add_assigns_the_next_code_over_all_rows(api, admin_token, db, existing, new_code):
    # The code is the largest numeric code of every row, deleted ones included, plus one; the request's
    # tipsId and deleted are ignored and the new code is not answered.
    for code, deleted in existing:
        put_word(db, code, deleted=deleted)
    assert post(api, "add", admin_token, dict(FULL, tipsId="555", deleted=1)) == OK
    stored = words(db)
    assert set(stored) == {c for c, _ in existing} | {new_code}
    row = stored[new_code]
    assert [row[c] for c in COLUMNS[1:16]] == list(FULL.values())
    assert row["DELETED"] == 0


def test_add_after_deleting_the_highest_code_never_collides(api, admin_token, db):
    # Deleting the word with the largest code must not make every later add fail on the key.
    for name in ("a", "b"):
        assert post(api, "add", admin_token, {"tipsName": name}) == OK
    assert post(api, "delete", admin_token, {"id": "2"}) == OK
    assert post(api, "add", admin_token, {"tipsName": "c"}) == OK
    assert post(api, "add", admin_token, {"tipsName": "d"}) == OK
    stored = words(db)
    assert {k: (v["TIPS_NAME"], v["DELETED"]) for k, v in stored.items()} == {
        "1": ("a", 0), "2": ("b", 1), "3": ("c", 0), "4": ("d", 0)}


def test_add_with_only_absent_fields_leaves_defaults(api, admin_token, db):
    # Absent fields are left out of the statement: NULL texts, DELETED at its default 0.
    assert post(api, "add", admin_token, {"tipsName": None}) == OK
    row = words(db)["1"]
    assert all(row[c] is None for c in COLUMNS[1:16]) and row["DELETED"] == 0


def test_concurrent_adds_all_get_their_own_code(api, admin_token, db):
    # Adds at the same moment would all compute the same code; each must still get its own, however many.
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        answers = list(pool.map(lambda i: post(api, "add", admin_token, {"tipsName": f"w{i}"}), range(12)))
    assert answers == [OK] * 12
    stored = words(db)
    assert sorted(stored, key=int) == [str(i) for i in range(1, 13)]
    assert sorted(v["TIPS_NAME"] for v in stored.values()) == sorted(f"w{i}" for i in range(12))


# --- update and delete -------------------------------------------------------------------------------


def test_update_sets_present_fields_also_of_deleted_words(api, admin_token, db):
    # Present fields only; `deleted` is ignored; a deleted word is updated like a live one.
    put_word(db, "3", deleted=1, TIPS_NAME_EN="old", LOAN_ORDER_STATUS=2)
    body = {"tipsId": "3", "tipsName": "新名称", "loanOrderContent": "", "withdrawStatus": 7, "deleted": 0,
            "tipsNameEn": None}
    assert post(api, "update", admin_token, body) == OK
    row = words(db)["3"]
    assert (row["TIPS_NAME"], row["LOAN_ORDER_CONTENT"], row["WITHDRAW_STATUS"], row["DELETED"]) == (
        "新名称", "", 7, 1)
    assert (row["TIPS_NAME_EN"], row["LOAN_ORDER_STATUS"]) == ("old", 2)


@pytest.mark.parametrize("body, expected", [
    ({"tipsId": "3"}, OK),
    ({"tipsId": "404", "tipsName": "x"}, OK),
    ({"tipsName": "x"}, TIPS_ID_REQUIRED),
    ({"tipsId": "", "tipsName": "x"}, TIPS_ID_REQUIRED),
], ids=["only-code", "unknown-code", "no-code", "empty-code"])
def test_update_without_changes(api, admin_token, db, body, expected):
    # Nothing to write or nothing to address: the table stays as it is.
    put_word(db, "3")
    before = words(db)
    assert post(api, "update", admin_token, body) == expected
    assert words(db) == before


def test_delete_marks_the_word_and_keeps_the_row(api, admin_token, db):
    # The row stays for orders that carry the code; lists no longer show it.
    put_word(db, "5")
    put_word(db, "6")
    assert post(api, "delete", admin_token, {"id": "5"}) == OK
    assert words(db)["5"]["DELETED"] == 1 and words(db)["6"]["DELETED"] == 0
    assert [i["tipsId"] for i in api.post("/vemo/web/config/orderWords").json()["data"]["items"]] == ["6"]
    listed = post(api, "list", admin_token, {"pageNum": 1, "pageSize": 10})
    assert listed["allCount"] == 1 and [i["tipsId"] for i in listed["data"]["items"]] == ["6"]


@pytest.mark.parametrize("body", [{"tipsId": "5"}, {"id": 5}, {"id": ""}, {}, None],
                         ids=["tipsId-key", "number", "empty", "no-id", "no-body"])
def test_delete_needs_the_id_key_as_text(api, admin_token, db, body):
    # The key is `id`, a string; anything else is a missing id and nothing changes.
    put_word(db, "5")
    assert post(api, "delete", admin_token, body) == ID_REQUIRED
    assert words(db)["5"]["DELETED"] == 0


# --- bad input ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("path, raw, expected", [
    ("add", '{"tipsName": 5}', SYS_ERR),
    ("add", '{"loanOrderStatus": "1"}', SYS_ERR),
    ("add", '{"loanOrderStatus": 1.5}', SYS_ERR),
    ("add", '{"withdrawStatus": 99999999999999999999}', SYS_ERR),
    ("add", '{"orderMessageStatus": 1e309}', SYS_ERR),
    ("add", '{"tipsName": NaN}', SYS_ERR),
    ("add", '{"deleted": "1", "tipsName": "x"}', SYS_ERR),
    ("add", '"just a string"', SYS_ERR),
    ("add", '{"tipsName": "' + "名" * 256 + '"}', TOO_LONG),
    ("add", '{"loanOrderContent": "' + "9" * 70000 + '"}', TOO_LONG),
    ("update", '{"tipsId": 3, "tipsName": "x"}', SYS_ERR),
    ("update", '{"tipsId": "3", "loanOrderStatus": -0.5}', SYS_ERR),
    ("update", '{"tipsId": "3", "tipsNameEn": "' + "x" * 10000 + '"}', TOO_LONG),
], ids=["add-name-number", "add-status-string", "add-status-fraction", "add-status-beyond-64-bit",
        "add-1e309", "add-nan", "add-deleted-string", "add-not-object", "add-256-characters",
        "add-content-too-large", "update-code-number", "update-status-fraction", "update-10000-characters"])
def test_writes_refuse_bad_input_and_store_nothing(api, admin_token, db, path, raw, expected):
    # A body that does not decode as the record is a failure; a text its column cannot hold is refused.
    put_word(db, "3")
    before = words(db)
    r = api.post("/vemo/admin/config/words/" + path, raw=raw.encode(), token=admin_token)
    assert r.status_code == 200 and r.json() == expected
    assert words(db) == before


def test_longest_texts_fit(api, admin_token, db):
    # 255 characters of a name and 65535 bytes of a content are stored whole.
    assert post(api, "add", admin_token, {"tipsName": "名" * 255, "loanOrderContent": "x" * 65535}) == OK
    row = words(db)["1"]
    assert row["TIPS_NAME"] == "名" * 255 and len(row["LOAN_ORDER_CONTENT"]) == 65535
