"""Languages: the back-office list, detail, add (which revives), update, soft delete, enable, sort and
the default language; the clients' enabled list, default and info."""

import datetime
import os
import re
from pathlib import Path

import pytest

SUCCESS = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
CODE_REQUIRED = {"code": 1, "msg": "langCode required"}
ENABLE_REQUIRED = {"code": 1, "msg": "langCode and isEnabled required"}
SORT_REQUIRED = {"code": 1, "msg": "langCode and sortOrder required"}

ADMIN = "/vemo/admin/config/language/"
WEB = "/vemo/web/config/language/"
COLS = ("LANG_CODE", "LANG_NAME", "IS_ENABLED", "SORT_ORDER", "CREATE_TIME", "UPDATE_TIME", "DELETED")
PAST = datetime.datetime(2020, 1, 2, 3, 4, 5)
TIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
LONG_TEXT = "x" * 10000


def fmt(t):
    return None if t is None else t.strftime("%Y-%m-%d %H:%M:%S")


def lang_row(db, code):
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(COLS)} FROM CONFIG_LANGUAGE WHERE LANG_CODE=%s", (code,))
        return cur.fetchone()


def all_rows(db):
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(COLS)} FROM CONFIG_LANGUAGE ORDER BY LANG_CODE")
        return list(cur.fetchall())


def put_lang(db, code, name=None, enabled=None, order=None, deleted=0, when=PAST):
    with db.cursor() as cur:
        cur.execute(f"INSERT INTO CONFIG_LANGUAGE ({', '.join(COLS)}) VALUES (%s,%s,%s,%s,%s,%s,%s)",
                    (code, name, enabled, order, when, when, deleted))


def as_json(row):
    return {"langCode": row["LANG_CODE"], "langName": row["LANG_NAME"], "isEnabled": row["IS_ENABLED"],
            "sortOrder": row["SORT_ORDER"], "createTime": fmt(row["CREATE_TIME"]),
            "updateTime": fmt(row["UPDATE_TIME"]), "deleted": row["DELETED"]}


def default_row(db):
    with db.cursor() as cur:
        cur.execute("SELECT C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME FROM CONFIG_SYSTEM "
                    "WHERE C_KEY='DEFAULT_LANGUAGE'")
        return cur.fetchone()


def set_default(db, value):
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY='DEFAULT_LANGUAGE'")
        cur.execute("INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
                    "VALUES ('DEFAULT_LANGUAGE', %s, 'desc', %s, %s)", (value, PAST, PAST))


@pytest.fixture(autouse=True)
def languages(db):
    """Every test starts without languages and without a default; the deployment's are put back."""
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(COLS)} FROM CONFIG_LANGUAGE")
        saved = cur.fetchall()
    saved_default = default_row(db)
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_LANGUAGE")
        cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY='DEFAULT_LANGUAGE'")
    yield
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_LANGUAGE")
        for r in saved:
            cur.execute(f"INSERT INTO CONFIG_LANGUAGE ({', '.join(COLS)}) VALUES (%s,%s,%s,%s,%s,%s,%s)",
                        tuple(r[c] for c in COLS))
        cur.execute("DELETE FROM CONFIG_SYSTEM WHERE C_KEY='DEFAULT_LANGUAGE'")
        if saved_default:
            cur.execute("INSERT INTO CONFIG_SYSTEM (C_KEY, C_VALUE, C_DESC, CREATE_TIME, UPDATE_TIME) "
                        "VALUES (%s,%s,%s,%s,%s)", tuple(saved_default.values()))


@pytest.fixture
def three(db):
    """en (enabled, 2), zh (enabled, 1), ms (disabled, 3) and a deleted, enabled fr (0)."""
    put_lang(db, "en", "English", 1, 2)
    put_lang(db, "zh", "中文", 1, 1)
    put_lang(db, "ms", "Melayu", 0, 3)
    put_lang(db, "fr", "Français", 1, 0, deleted=1)


def post(api, path, body=None, token=None, **kw):
    return api.post(path, json=body, token=token, **kw).json()


# --- lists and detail -----------------------------------------------------------------------------------


def test_lists_order_by_position_and_filter(api, db, three, admin_token):
    """The back office lists live languages, the clients only the enabled ones, both by SORT_ORDER."""
    admin = post(api, ADMIN + "list")
    assert admin == {**SUCCESS, "data": {"items": [as_json(lang_row(db, c)) for c in ("zh", "en", "ms")]}}
    assert list(admin["data"]["items"][0]) == ["langCode", "langName", "isEnabled", "sortOrder", "createTime",
                                               "updateTime", "deleted"]
    web = post(api, WEB + "list")
    assert [i["langCode"] for i in web["data"]["items"]] == ["zh", "en"]


def test_empty_lists_are_empty_arrays(api):
    """No languages gives an empty items array on both sides."""
    assert post(api, ADMIN + "list") == {**SUCCESS, "data": {"items": []}}
    assert post(api, WEB + "list") == {**SUCCESS, "data": {"items": []}}


@pytest.mark.parametrize("how", ["query", "form"])
def test_detail_reads_the_code_from_query_or_form(api, db, three, how):
    """Detail finds a language by the code in the query or the form, deleted ones included."""
    if how == "query":
        r = api.post(ADMIN + "detail", params={"langCode": "fr"})
    else:
        r = api.post(ADMIN + "detail", data={"langCode": "fr"})
    assert r.json() == {**SUCCESS, "data": as_json(lang_row(db, "fr"))}
    assert r.json()["data"]["deleted"] == 1


def test_detail_without_code_or_with_an_unknown_one(api, three):
    """No code is an error (8000); an unknown code gives null data."""
    assert api.post(ADMIN + "detail").json() == SYS_ERR
    assert api.post(ADMIN + "detail", json={"langCode": "en"}).json() == SYS_ERR  # JSON bodies are not read
    assert api.post(ADMIN + "detail", params={"langCode": "xx"}).json() == {**SUCCESS, "data": None}


# --- add, update, delete ------------------------------------------------------------------------------


def test_add_with_only_a_code_inserts_nulls(api, db, admin_token):
    """A new code with nothing else is stored live with NULL name, switch and position; clients don't see it."""
    assert post(api, ADMIN + "add", {"langCode": "de"}, admin_token) == SUCCESS
    row = lang_row(db, "de")
    assert (row["LANG_NAME"], row["IS_ENABLED"], row["SORT_ORDER"], row["DELETED"]) == (None, None, None, 0)
    assert row["CREATE_TIME"] is not None and row["CREATE_TIME"] == row["UPDATE_TIME"]
    assert post(api, WEB + "list")["data"]["items"] == []
    assert [i["langCode"] for i in post(api, ADMIN + "list")["data"]["items"]] == ["de"]


def test_add_with_all_fields(api, db, admin_token):
    """All four fields are stored as given, negative positions included."""
    body = {"langCode": "de", "langName": "Deutsch", "isEnabled": 1, "sortOrder": -5, "deleted": 1,
            "createTime": "2001-01-01 00:00:00"}
    assert post(api, ADMIN + "add", body, admin_token) == SUCCESS
    row = lang_row(db, "de")
    assert (row["LANG_NAME"], row["IS_ENABLED"], row["SORT_ORDER"], row["DELETED"]) == ("Deutsch", 1, -5, 0)
    assert row["CREATE_TIME"] > PAST


def test_add_revives_a_deleted_language_keeping_what_is_not_given(api, db, three, admin_token):
    """Delete, then add with a new name: live again, same creation time, switch and position."""
    assert post(api, ADMIN + "delete", {"langCode": "en"}, admin_token) == SUCCESS
    assert lang_row(db, "en")["DELETED"] == 1
    assert post(api, ADMIN + "add", {"langCode": "en", "langName": "English (UK)"}, admin_token) == SUCCESS
    row = lang_row(db, "en")
    assert (row["LANG_NAME"], row["IS_ENABLED"], row["SORT_ORDER"], row["DELETED"]) == ("English (UK)", 1, 2, 0)
    assert row["CREATE_TIME"] == PAST and row["UPDATE_TIME"] > PAST


def test_add_of_a_live_code_updates_it(api, db, three, admin_token):
    """Adding a live code is no duplicate error: it moves it to the given position."""
    assert post(api, ADMIN + "add", {"langCode": "zh", "sortOrder": 3}, admin_token) == SUCCESS
    row = lang_row(db, "zh")
    assert (row["LANG_NAME"], row["SORT_ORDER"], row["CREATE_TIME"]) == ("中文", 3, PAST)
    assert len(all_rows(db)) == 4


@pytest.mark.parametrize("body", [{}, {"langCode": ""}, {"langCode": 7}, {"langName": "x"}, None])
def test_add_update_delete_set_default_need_a_code(api, db, three, admin_token, body):
    """Without a code the writes answer code 1 and store nothing."""
    before = all_rows(db)
    for path in ("add", "update", "delete", "setDefault"):
        assert post(api, ADMIN + path, body, admin_token) == CODE_REQUIRED, path
    assert all_rows(db) == before
    assert default_row(db) is None


@pytest.mark.parametrize("raw", ["not json", "[1]", '"de"'])
def test_add_with_a_body_that_is_not_an_object(api, db, admin_token, raw):
    """A body that does not decode has no code."""
    assert api.post(ADMIN + "add", raw=raw, token=admin_token).json() == CODE_REQUIRED
    assert all_rows(db) == []


@pytest.mark.parametrize("body", [
    {"langCode": LONG_TEXT},
    {"langCode": "de", "langName": LONG_TEXT},
    {"langCode": "de", "sortOrder": 2 ** 40},
    {"langCode": "de", "isEnabled": -(2 ** 40)},
])
def test_add_of_values_the_columns_cannot_hold_stores_nothing(api, db, admin_token, body):
    """Too long texts and out-of-range numbers fail the insert (8000) instead of being cut."""
    assert post(api, ADMIN + "add", body, admin_token) == SYS_ERR
    assert all_rows(db) == []


def test_add_with_wrong_types_treats_them_as_absent(api, db, admin_token):
    """A text position, a float switch and a numeric name count as absent; huge numbers too."""
    body = {"langCode": "de", "langName": 12, "isEnabled": 1.5, "sortOrder": "3"}
    assert post(api, ADMIN + "add", body, admin_token) == SUCCESS
    assert post(api, ADMIN + "add", {"langCode": "it", "sortOrder": 2 ** 70}, admin_token) == SUCCESS
    assert [(r["LANG_CODE"], r["LANG_NAME"], r["IS_ENABLED"], r["SORT_ORDER"]) for r in all_rows(db)] == [
        ("de", None, None, None), ("it", None, None, None)]


def test_add_lookup_failure_keeps_the_database_error_out_of_the_answer(api, db, admin_token):
    """When the look-up itself fails, add answers code 1; the database's message goes to the log only."""
    with db.cursor() as cur:
        cur.execute("RENAME TABLE CONFIG_LANGUAGE TO CONFIG_LANGUAGE_AWAY")
    try:
        r = post(api, ADMIN + "add", {"langCode": "de"}, admin_token)
        listed = post(api, ADMIN + "list")
    finally:
        with db.cursor() as cur:
            cur.execute("RENAME TABLE CONFIG_LANGUAGE_AWAY TO CONFIG_LANGUAGE")
    assert r == {"code": 1, "msg": "系统繁忙，请稍后重试"}, r
    log = Path(os.environ["VEMO_SERVER_LOG"]).read_text(errors="replace")
    assert "language look-up failed: " in log and "CONFIG_LANGUAGE" in log
    assert listed == SYS_ERR
    assert all_rows(db) == []


@pytest.mark.parametrize("body, changed", [
    ({"langCode": "en", "langName": "Inglés"}, {"LANG_NAME": "Inglés"}),
    ({"langCode": "en", "isEnabled": 0, "sortOrder": 9}, {"IS_ENABLED": 0, "SORT_ORDER": 9}),
    ({"langCode": "en"}, {}),  # still touches the update time
    ({"langCode": "en", "langName": None, "sortOrder": "1"}, {}),
])
def test_update_sets_present_fields_and_always_the_time(api, db, three, admin_token, body, changed):
    """Only the present fields change, and UPDATE_TIME moves even when none is present."""
    before = lang_row(db, "en")
    assert post(api, ADMIN + "update", body, admin_token) == SUCCESS
    after = lang_row(db, "en")
    assert after["UPDATE_TIME"] > PAST
    assert {k: v for k, v in after.items() if k != "UPDATE_TIME"} == {
        **{k: v for k, v in before.items() if k != "UPDATE_TIME"}, **changed}


def test_update_of_a_deleted_or_unknown_language(api, db, three, admin_token):
    """A deleted language is updated and stays deleted; an unknown code succeeds without a row."""
    assert post(api, ADMIN + "update", {"langCode": "fr", "langName": "French"}, admin_token) == SUCCESS
    assert (lang_row(db, "fr")["LANG_NAME"], lang_row(db, "fr")["DELETED"]) == ("French", 1)
    assert post(api, ADMIN + "update", {"langCode": "xx", "langName": "X"}, admin_token) == SUCCESS
    assert lang_row(db, "xx") is None
    assert post(api, ADMIN + "update", {"langCode": "en", "langName": LONG_TEXT}, admin_token) == SYS_ERR
    assert lang_row(db, "en")["LANG_NAME"] == "English"


def test_delete_is_soft_and_keeps_the_default(api, db, three, admin_token):
    """Delete marks the row, hides it from both lists, keeps it for detail and leaves the default alone."""
    set_default(db, "en")
    assert post(api, ADMIN + "delete", {"langCode": "en"}, admin_token) == SUCCESS
    row = lang_row(db, "en")
    assert row["DELETED"] == 1 and row["UPDATE_TIME"] > PAST and row["LANG_NAME"] == "English"
    assert "en" not in [i["langCode"] for i in post(api, ADMIN + "list")["data"]["items"]]
    assert "en" not in [i["langCode"] for i in post(api, WEB + "list")["data"]["items"]]
    assert default_row(db)["C_VALUE"] == "en"
    assert post(api, ADMIN + "delete", {"langCode": "en"}, admin_token) == SUCCESS  # again: still fine
    assert post(api, ADMIN + "delete", {"langCode": "xx"}, admin_token) == SUCCESS


# --- enable and sort ------------------------------------------------------------------------------------


@pytest.mark.parametrize("value, offered", [(0, False), (2, False), (-1, False), (1, True)])
def test_enable_stores_any_integer_and_only_1_offers(api, db, three, admin_token, value, offered):
    """Any integer is stored; only 1 shows the language to clients, the back office always lists it."""
    assert post(api, ADMIN + "enable", {"langCode": "ms", "isEnabled": value}, admin_token) == SUCCESS
    row = lang_row(db, "ms")
    assert row["IS_ENABLED"] == value and row["UPDATE_TIME"] > PAST
    assert ("ms" in [i["langCode"] for i in post(api, WEB + "list")["data"]["items"]]) == offered
    assert "ms" in [i["langCode"] for i in post(api, ADMIN + "list")["data"]["items"]]


@pytest.mark.parametrize("path, field, refusal", [("enable", "isEnabled", ENABLE_REQUIRED),
                                                  ("sort", "sortOrder", SORT_REQUIRED)])
@pytest.mark.parametrize("body", [
    {}, {"langCode": "en"}, {"FIELD": 1}, {"langCode": "", "FIELD": 1}, {"langCode": "en", "FIELD": "1"},
    {"langCode": "en", "FIELD": None}, {"langCode": "en", "FIELD": 1.5}, {"langCode": "en", "FIELD": 2 ** 64},
])
def test_enable_and_sort_need_both_fields(api, db, three, admin_token, path, field, refusal, body):
    """A missing code or a missing (or non-integer) value answers code 1 and changes nothing."""
    body = {(field if k == "FIELD" else k): v for k, v in body.items()}
    before = all_rows(db)
    assert post(api, ADMIN + path, body, admin_token) == refusal
    assert all_rows(db) == before


def test_sort_moves_one_language_only(api, db, three, admin_token):
    """Sort changes one position; the others keep theirs; out-of-range positions fail and change nothing."""
    assert post(api, ADMIN + "sort", {"langCode": "ms", "sortOrder": -1}, admin_token) == SUCCESS
    assert [i["langCode"] for i in post(api, ADMIN + "list")["data"]["items"]] == ["ms", "zh", "en"]
    assert [(r["LANG_CODE"], r["SORT_ORDER"]) for r in all_rows(db)] == [("en", 2), ("fr", 0), ("ms", -1),
                                                                         ("zh", 1)]
    assert post(api, ADMIN + "sort", {"langCode": "ms", "sortOrder": 2 ** 31}, admin_token) == SYS_ERR
    assert lang_row(db, "ms")["SORT_ORDER"] == -1


# --- the default language -------------------------------------------------------------------------------


def default_answers(api):
    return [post(api, ADMIN + "getDefault"), post(api, WEB + "default")]


def test_default_without_a_stored_key_is_zh(api):
    """No DEFAULT_LANGUAGE row: both default endpoints answer "zh" without a session."""
    assert default_answers(api) == [{**SUCCESS, "data": {"defaultLanguage": "zh"}}] * 2


@pytest.mark.parametrize("stored", ["en", ""])
def test_default_serves_the_stored_text(api, db, stored):
    """A stored value, the empty text included, is served as it is."""
    set_default(db, stored)
    assert default_answers(api) == [{**SUCCESS, "data": {"defaultLanguage": stored}}] * 2


def test_set_default_updates_the_stored_key(api, db, admin_token):
    """Set-default changes the value and time of an existing key, not its description."""
    set_default(db, "zh")
    assert post(api, ADMIN + "setDefault", {"langCode": "gone"}, admin_token) == SUCCESS  # not checked
    row = default_row(db)
    assert (row["C_VALUE"], row["C_DESC"], row["CREATE_TIME"]) == ("gone", "desc", PAST)
    assert row["UPDATE_TIME"] > PAST
    assert default_answers(api)[1]["data"] == {"defaultLanguage": "gone"}


def test_set_default_creates_a_missing_key(api, db, admin_token):
    """Without a DEFAULT_LANGUAGE row the key is created, so the answered success is true."""
    assert post(api, ADMIN + "setDefault", {"langCode": "en"}, admin_token) == SUCCESS
    row = default_row(db)
    assert (row["C_VALUE"], row["C_DESC"]) == ("en", "默认语言")
    assert TIME_RE.match(fmt(row["CREATE_TIME"]))
    assert default_answers(api)[0]["data"] == {"defaultLanguage": "en"}


def test_web_info_gives_default_and_enabled_languages(api, db, three):
    """Info answers the default first, then the enabled languages in order, not wrapped."""
    set_default(db, "en")
    r = api.post(WEB + "info")
    body = r.json()
    assert body == {**SUCCESS, "data": {"defaultLanguage": "en",
                                        "languages": [as_json(lang_row(db, c)) for c in ("zh", "en")]}}
    assert list(body["data"]) == ["defaultLanguage", "languages"]


# --- sessions and methods -------------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["add", "update", "delete", "enable", "sort", "setDefault"])
def test_back_office_writes_need_an_administrator(api, db, three, member_session, path):
    """Writes refuse anonymous callers and member sessions and change nothing."""
    before = all_rows(db)
    body = {"langCode": "en", "langName": "x", "isEnabled": 0, "sortOrder": 9}
    assert post(api, ADMIN + path, body) == NOT_LOGGED_IN
    assert post(api, ADMIN + path, body, member_session) == NOT_LOGGED_IN
    assert all_rows(db) == before
    assert default_row(db) is None


@pytest.mark.parametrize("path", [ADMIN + "list", ADMIN + "getDefault", WEB + "list", WEB + "default", WEB + "info",
                                  ADMIN + "add"])
def test_language_paths_refuse_get(api, admin_token, path):
    """Every language path is POST only, public ones included."""
    assert api.get(path, token=admin_token).json() == SYS_ERR
