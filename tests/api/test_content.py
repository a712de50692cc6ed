"""Site content: the three agreements, the customer-service settings, the about text, the banner and
the guide entries."""

import pytest

SUCCESS = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
AID_REQUIRED = {"code": 1, "msg": "aId required"}

AGREEMENT_PATHS = {"1": "/vemo/config/agreement/jkxy", "2": "/vemo/config/agreement/fwxy",
                   "3": "/vemo/config/agreement/sqxy"}
TABLES = {
    "CONFIG_AGREEMENT": ("A_ID", "A_NAME", "A_CONTENT"),
    "CONFIG_SERVICE": ("S_ID", "SERVICE_URL", "SERVICE_PHONE", "SERVICE_TIME"),
    "CONFIG_ABOUT": ("ABOUT_ID", "ABOUT_TYPE", "ABOUT_CONTENT"),
}
LONG_TEXT = "长" * 10000


def rows(db, table):
    cols = TABLES[table]
    with db.cursor() as cur:
        cur.execute(f"SELECT {', '.join(cols)} FROM {table} ORDER BY {cols[0]}")
        return list(cur.fetchall())


def put_rows(db, table, *values):
    cols = TABLES[table]
    with db.cursor() as cur:
        cur.execute(f"DELETE FROM {table}")
        for v in values:
            cur.execute(f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({','.join(['%s'] * len(cols))})", v)


@pytest.fixture(autouse=True)
def content_rows(db):
    """Known rows in the three tables; the deployment's rows are put back afterwards."""
    saved = {t: rows(db, t) for t in TABLES}
    put_rows(db, "CONFIG_AGREEMENT", ("1", "借款协议", "<p>loan</p>"), ("2", "服务协议", "<p>service</p>"),
             ("3", "授权协议", None))
    put_rows(db, "CONFIG_SERVICE", ("1", "https://chat.example/x", "400-800-1234", "09:00-21:00"))
    put_rows(db, "CONFIG_ABOUT", ("1", 1, "<p>about</p>"), ("2", 2, "banner.png"), ("3", 3, "step one"),
             ("4", 3, "step two"), ("5", None, "untyped"))
    yield
    for table, saved_rows in saved.items():
        put_rows(db, table, *[tuple(r.values()) for r in saved_rows])


# --- agreements ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("aid, expected", [
    ("1", {"aId": "1", "aName": "借款协议", "aContent": "<p>loan</p>"}),
    ("2", {"aId": "2", "aName": "服务协议", "aContent": "<p>service</p>"}),
    ("3", {"aId": "3", "aName": "授权协议", "aContent": None}),
])
def test_each_agreement_path_reads_its_row(api, member_session, aid, expected):
    """Each fixed path answers its own agreement, keys in record order, NULL as null."""
    r = api.post(AGREEMENT_PATHS[aid], token=member_session)
    assert r.json() == {**SUCCESS, "data": expected}
    assert list(r.json()["data"]) == ["aId", "aName", "aContent"]
    # Markup is stored and returned unchanged, written with the HTML-safe escapes.
    if expected["aContent"]:
        assert "\\u003cp\\u003e" in r.text


def test_missing_agreement_answers_null_data(api, db, member_session):
    """No row "2": the service agreement answers success with null data."""
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_AGREEMENT WHERE A_ID='2'")
    assert api.post(AGREEMENT_PATHS["2"], token=member_session).json() == {**SUCCESS, "data": None}


def test_agreements_need_a_session(api, admin_token):
    """The agreements accept any session but not an anonymous caller."""
    assert api.post(AGREEMENT_PATHS["1"]).json() == NOT_LOGGED_IN
    assert api.post(AGREEMENT_PATHS["1"], token=admin_token).json()["code"] == 0


def test_agreement_list_always_answers_an_error(api, admin_token):
    """The back-office agreement list answers code 8000 whatever the table holds."""
    assert api.post("/vemo/admin/config/agreement/list", token=admin_token).json() == SYS_ERR


@pytest.mark.parametrize("body, expected, changed", [
    ({"aId": "1", "aName": "新名称"}, SUCCESS, {"1": ("新名称", "<p>loan</p>")}),
    ({"aId": "1", "aContent": "<b>x</b>"}, SUCCESS, {"1": ("借款协议", "<b>x</b>")}),
    ({"aId": "3", "aName": "", "aContent": LONG_TEXT}, SUCCESS, {"3": ("", LONG_TEXT)}),
    ({"aId": "1"}, SUCCESS, {}),                                 # nothing to change, no statement
    ({"aId": "1", "aName": 5, "aContent": ["x"]}, SUCCESS, {}),  # wrong types count as absent
    ({"aId": "1", "aName": None}, SUCCESS, {}),
    ({"aId": "9", "aName": "x"}, SUCCESS, {}),                   # no such row: nothing is inserted
    ({"aName": "x"}, AID_REQUIRED, {}),
    ({"aId": "", "aName": "x"}, AID_REQUIRED, {}),
    ({"aId": 1, "aName": "x"}, AID_REQUIRED, {}),
    ({"aId": "1", "aName": LONG_TEXT}, SYS_ERR, {}),             # longer than the title column
])
def test_agreement_update(api, db, admin_token, body, expected, changed):
    """Only the present fields change; refusals and failures change nothing."""
    before = {r["A_ID"]: (r["A_NAME"], r["A_CONTENT"]) for r in rows(db, "CONFIG_AGREEMENT")}
    assert api.post("/vemo/admin/config/agreement/update", json=body, token=admin_token).json() == expected
    after = {r["A_ID"]: (r["A_NAME"], r["A_CONTENT"]) for r in rows(db, "CONFIG_AGREEMENT")}
    assert after == {**before, **changed}


def test_agreement_update_needs_an_administrator(api, db, member_session):
    """A member session cannot edit agreements."""
    body = {"aId": "1", "aName": "hijack"}
    assert api.post("/vemo/admin/config/agreement/update", json=body, token=member_session).json() == NOT_LOGGED_IN
    assert rows(db, "CONFIG_AGREEMENT")[0]["A_NAME"] == "借款协议"


@pytest.mark.parametrize("raw", ["not json", "[1,2]", ""])
def test_agreement_update_with_a_body_that_is_not_an_object(api, db, admin_token, raw):
    """A body that does not decode has no aId."""
    before = rows(db, "CONFIG_AGREEMENT")
    r = api.post("/vemo/admin/config/agreement/update", raw=raw, token=admin_token)
    assert r.json() == AID_REQUIRED
    assert rows(db, "CONFIG_AGREEMENT") == before


# --- customer service ---------------------------------------------------------------------------------

SERVICE = {"sId": "1", "serviceUrl": "https://chat.example/x", "servicePhone": "400-800-1234",
           "serviceTime": "09:00-21:00"}


def test_service_info_is_public_and_the_same_for_the_back_office(api, admin_token):
    """The public path needs no session; the back-office path gives the same data to administrators."""
    public = api.post("/vemo/config/service/info", token="not-a-session")
    assert public.json() == {**SUCCESS, "data": SERVICE}
    assert list(public.json()["data"]) == ["sId", "serviceUrl", "servicePhone", "serviceTime"]
    assert api.post("/vemo/admin/config/service/info", token=admin_token).json() == public.json()
    assert api.post("/vemo/admin/config/service/info").json() == NOT_LOGGED_IN


def test_service_info_without_the_row(api, db):
    """No service row answers success with null data."""
    put_rows(db, "CONFIG_SERVICE")
    assert api.post("/vemo/config/service/info").json() == {**SUCCESS, "data": None}


@pytest.mark.parametrize("body, expected, changed", [
    ({"servicePhone": "95500"}, SUCCESS, {"SERVICE_PHONE": "95500"}),
    ({"serviceUrl": "", "serviceTime": "全天"}, SUCCESS, {"SERVICE_URL": "", "SERVICE_TIME": "全天"}),
    ({"sId": "2", "servicePhone": "1"}, SUCCESS, {"SERVICE_PHONE": "1"}),  # sId is ignored
    ({}, SUCCESS, {}),
    ({"servicePhone": 95500, "serviceUrl": None}, SUCCESS, {}),
    ({"servicePhone": LONG_TEXT}, SYS_ERR, {}),
])
def test_service_update(api, db, admin_token, body, expected, changed):
    """Only the present fields of row '1' change; no row is ever added."""
    before = rows(db, "CONFIG_SERVICE")
    assert api.post("/vemo/admin/config/service/update", json=body, token=admin_token).json() == expected
    assert rows(db, "CONFIG_SERVICE") == [{**before[0], **changed}]


def test_service_update_needs_an_administrator(api, db, member_session):
    """A member session cannot edit the customer-service settings."""
    before = rows(db, "CONFIG_SERVICE")
    body = {"servicePhone": "1"}
    assert api.post("/vemo/admin/config/service/update", json=body, token=member_session).json() == NOT_LOGGED_IN
    assert rows(db, "CONFIG_SERVICE") == before


# --- about, banner, guide -------------------------------------------------------------------------------


@pytest.mark.parametrize("path, expected", [
    ("/vemo/config/about", {"aboutId": "1", "aboutType": 1, "aboutContent": "<p>about</p>"}),
    ("/vemo/config/banner", {"aboutId": "2", "aboutType": 2, "aboutContent": "banner.png"}),
])
def test_about_and_banner(api, db, member_session, path, expected):
    """About and banner read rows '1' and '2' by id; a missing row gives null data."""
    r = api.post(path, token=member_session)
    assert r.json() == {**SUCCESS, "data": expected}
    assert list(r.json()["data"]) == ["aboutId", "aboutType", "aboutContent"]
    assert api.post(path).json() == NOT_LOGGED_IN
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_ABOUT WHERE ABOUT_ID=%s", (expected["aboutId"],))
    assert api.post(path, token=member_session).json() == {**SUCCESS, "data": None}


def test_guide_lists_only_type_3_rows(api, db, member_session):
    """The guide lists the type-3 rows; the about row appears only once its type is 3."""
    items = api.post("/vemo/config/guide", token=member_session).json()
    assert items["code"] == 0
    assert sorted(i["aboutId"] for i in items["data"]["items"]) == ["3", "4"]
    with db.cursor() as cur:
        cur.execute("UPDATE CONFIG_ABOUT SET ABOUT_TYPE=3 WHERE ABOUT_ID='1'")
    items = api.post("/vemo/config/guide", token=member_session).json()["data"]["items"]
    assert sorted((i["aboutId"], i["aboutType"], i["aboutContent"]) for i in items) == [
        ("1", 3, "<p>about</p>"), ("3", 3, "step one"), ("4", 3, "step two")]


def test_guide_without_entries_is_an_empty_list(api, db, member_session):
    """No type-3 rows gives an empty items array, not null."""
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_ABOUT WHERE ABOUT_TYPE=3")
    assert api.post("/vemo/config/guide", token=member_session).json() == {**SUCCESS, "data": {"items": []}}


@pytest.mark.parametrize("body, changed", [
    ({"aboutId": "1", "aboutContent": "new about"}, {"1": (1, "new about")}),
    ({"aboutId": "3", "aboutContent": LONG_TEXT}, {"3": (3, LONG_TEXT)}),
    ({"aboutId": "2", "aboutContent": "", "aboutType": 3}, {"2": (2, "")}),  # the type is never changed
    ({"aboutContent": "orphan"}, {}),       # no id: nothing to do, still success
    ({"aboutId": "1"}, {}),                 # no content: nothing to do
    ({"aboutId": None, "aboutContent": "x"}, {}),
    ({"aboutId": 1, "aboutContent": "x"}, {}),
    ({"aboutId": "9", "aboutContent": "x"}, {}),  # no such row: nothing is inserted
])
def test_about_update(api, db, admin_token, body, changed):
    """The about update writes the content of an existing row when both id and content are given."""
    before = {r["ABOUT_ID"]: (r["ABOUT_TYPE"], r["ABOUT_CONTENT"]) for r in rows(db, "CONFIG_ABOUT")}
    assert api.post("/vemo/admin/config/about/update", json=body, token=admin_token).json() == SUCCESS
    after = {r["ABOUT_ID"]: (r["ABOUT_TYPE"], r["ABOUT_CONTENT"]) for r in rows(db, "CONFIG_ABOUT")}
    assert after == {**before, **changed}


def test_about_update_needs_an_administrator(api, db, member_session):
    """A member session cannot edit the about text."""
    before = rows(db, "CONFIG_ABOUT")
    body = {"aboutId": "1", "aboutContent": "x"}
    assert api.post("/vemo/admin/config/about/update", json=body, token=member_session).json() == NOT_LOGGED_IN
    assert rows(db, "CONFIG_ABOUT") == before


@pytest.mark.parametrize("path", ["/vemo/config/agreement/jkxy", "/vemo/config/service/info", "/vemo/config/guide",
                                  "/vemo/admin/config/about/update"])
def test_content_paths_refuse_get(api, admin_token, path):
    """Every content path is POST only."""
    assert api.get(path, token=admin_token).json() == SYS_ERR
