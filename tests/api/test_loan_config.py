"""Loan product settings and day-loan fee bands: the product description for clients, the back-office
update of the product row, band maintenance and the band look-up by amount."""

import json
import secrets
import threading

import pytest

OK = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
ID_REQUIRED = {"code": 1, "msg": "id required"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
TOO_LONG = {"code": 7000, "msg": "参数过长"}
OUT_OF_RANGE = {"code": 7000, "msg": "金额超出范围"}
INVALID = {"code": 7000, "msg": "参数格式错误"}

LOAN_ROW = {"L_ID": "1", "MIN_AMOUNT": 1000, "MAX_AMOUNT": 50000, "RATE": "0.6", "FEE_RATES": '{"3":0.3,"6":"0.6"}',
            "REPAYMENT_DAY": "30", "ALLOW_MONTH": "3,6", "DEF_MONTH": "6", "DEF_AMOUNT": 5000}


@pytest.fixture(autouse=True)
def known_settings(db, loan_settings_kept):
    """Every test starts from a known product row and no bands."""
    put_loan(db, **LOAN_ROW)
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_DAY_LOAN")
    yield


@pytest.fixture
def member_token(rds):
    """A valid session that is not an administrator's."""
    token = secrets.token_hex(16)
    key = "global:login:token:" + token
    rds.setex(key, 600, json.dumps({"account": "13900002222", "id": "13900002222", "token": token, "type": 2}))
    yield token
    rds.delete(key)


def put_loan(db, **cols):
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_LOAN WHERE L_ID='1'")
        cur.execute(f"INSERT INTO CONFIG_LOAN ({', '.join(cols)}) VALUES ({','.join(['%s'] * len(cols))})",
                    list(cols.values()))


def loan_row(db):
    with db.cursor() as cur:
        cur.execute("SELECT * FROM CONFIG_LOAN WHERE L_ID='1'")
        return cur.fetchone()


def put_band(db, lo, hi, fee7, fee14):
    with db.cursor() as cur:
        cur.execute("INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY) VALUES (%s,%s,%s,%s)",
                    (lo, hi, fee7, fee14))
        return cur.lastrowid


def bands(db):
    with db.cursor() as cur:
        cur.execute("SELECT ID, MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY FROM CONFIG_DAY_LOAN ORDER BY ID")
        return [(r["ID"], *(None if r[k] is None else str(r[k]) for k in
                            ("MIN_AMOUNT", "MAX_AMOUNT", "FEE_7DAY", "FEE_14DAY"))) for r in cur.fetchall()]


# --- product description -----------------------------------------------------------------------------


def test_loan_info_serves_the_row_and_sorted_bands(api, member_token, db):
    # Any session may read it; keys come sorted, bands by ascending minimum with two-decimal amounts.
    put_band(db, 5000, 9000, 120, None)
    put_band(db, 1000, 4999.99, 50, 90)
    r = api.post("/vemo/config/loan/info", token=member_token)
    assert r.json()["code"] == 0 and r.json()["msg"] == "SUCCESS"
    data = r.json()["data"]
    assert list(data) == ["allowMonth", "dayLoanList", "defAmount", "defMonth", "feeRates", "maxAmount",
                          "minAmount", "rate", "repaymentDay"]
    assert {k: v for k, v in data.items() if k != "dayLoanList"} == {
        "allowMonth": "3,6", "defAmount": 5000, "defMonth": "6", "feeRates": '{"3":0.3,"6":"0.6"}',
        "maxAmount": 50000, "minAmount": 1000, "rate": "0.6", "repaymentDay": "30"}
    assert [list(b) for b in data["dayLoanList"]] == [["id", "minAmount", "maxAmount", "fee7day", "fee14day"]] * 2
    assert [(b["minAmount"], b["maxAmount"], b["fee7day"], b["fee14day"]) for b in data["dayLoanList"]] == [
        (1000, 4999.99, 50, 90), (5000, 9000, 120, 0)]
    # Written with two decimals: 1000.00, and a NULL fee as 0.00.
    assert '"minAmount":1000.00' in r.text and '"fee14day":0.00' in r.text


def test_loan_info_without_bands_and_with_null_columns(api, member_token, db):
    # No bands is an empty list; NULL columns are null.
    put_loan(db, L_ID="1")
    data = api.post("/vemo/config/loan/info", token=member_token).json()["data"]
    assert data == {"allowMonth": None, "dayLoanList": [], "defAmount": None, "defMonth": None, "feeRates": None,
                    "maxAmount": None, "minAmount": None, "rate": None, "repaymentDay": None}


def test_loan_info_without_the_row_is_an_error(api, member_token, db):
    # The row is provisioned with the database; its absence is a failure, not an empty product.
    with db.cursor() as cur:
        cur.execute("DELETE FROM CONFIG_LOAN WHERE L_ID='1'")
    assert api.post("/vemo/config/loan/info", token=member_token).json() == SYS_ERR


@pytest.mark.parametrize("path, admin_only", [
    ("/vemo/config/loan/info", False), ("/vemo/config/dayLoan/byAmount", False),
    ("/vemo/admin/config/loan/update", True), ("/vemo/admin/config/dayLoan/list", True),
    ("/vemo/admin/config/dayLoan/add", True), ("/vemo/admin/config/dayLoan/update", True),
    ("/vemo/admin/config/dayLoan/delete", True),
])
def test_sessions_and_methods(api, member_token, db, path, admin_only):
    # Without a session nothing answers; back-office paths refuse a member; only POST is served.
    before = (loan_row(db), bands(db))
    assert api.post(path, json={"minAmount": 1, "id": 1}).json() == NOT_LOGGED_IN
    r = api.post(path, json={"minAmount": 1, "id": 1}, token=member_token).json()
    assert (r == NOT_LOGGED_IN) == admin_only
    assert api.get(path, token=member_token).json() == SYS_ERR
    assert (loan_row(db), bands(db)) == before


# --- product update ----------------------------------------------------------------------------------


@pytest.mark.parametrize("body, changed", [
    ({"feeRates": "not json at all"}, {"FEE_RATES": "not json at all"}),
    ({}, {}),
    ({"lId": "2", "rate": None, "minAmount": None}, {}),
    ({"rate": "", "allowMonth": "3,6,12"}, {"RATE": "", "ALLOW_MONTH": "3,6,12"}),
    ({"lId": "9", "minAmount": 0, "maxAmount": 9223372036854775807, "rate": "1.5", "feeRates": '{"12":1.2}',
      "repaymentDay": "每月1日", "allowMonth": "12", "defMonth": "12", "defAmount": 2000},
     {"MIN_AMOUNT": 0, "MAX_AMOUNT": 9223372036854775807, "RATE": "1.5", "FEE_RATES": '{"12":1.2}',
      "REPAYMENT_DAY": "每月1日", "ALLOW_MONTH": "12", "DEF_MONTH": "12", "DEF_AMOUNT": 2000}),
    ({"rate": "x" * 255, "defMonth": "月" * 64}, {"RATE": "x" * 255, "DEF_MONTH": "月" * 64}),
], ids=["fee-rates-unchecked", "empty", "nulls-absent", "empty-text", "all-fields", "longest-texts"])
def test_loan_update_sets_present_fields(api, admin_token, db, body, changed):
    # Only present, non-null fields are written; the row '1' is the only one touched.
    r = api.post("/vemo/admin/config/loan/update", json=body, token=admin_token)
    assert r.json() == OK
    assert loan_row(db) == dict(LOAN_ROW, **changed)


@pytest.mark.parametrize("raw, expected", [
    ('{"minAmount": "1000"}', SYS_ERR),
    ('{"minAmount": 1000.5}', SYS_ERR),
    ('{"minAmount": 1e3}', SYS_ERR),
    ('{"maxAmount": 99999999999999999999}', SYS_ERR),
    ('{"defAmount": 1e309}', SYS_ERR),
    ('{"rate": 1.5}', SYS_ERR),
    ('{"lId": 1, "rate": "2"}', SYS_ERR),
    ('{"minAmount": NaN}', SYS_ERR),
    ('[1, 2]', SYS_ERR),
    ('not json', SYS_ERR),
    ('{"minAmount": -1}', OUT_OF_RANGE),
    ('{"defAmount": -9223372036854775808, "rate": "2"}', OUT_OF_RANGE),
    ('{"rate": "' + "9" * 10000 + '"}', TOO_LONG),
    ('{"defMonth": "' + "月" * 65 + '"}', TOO_LONG),
    ('{"feeRates": "' + "x" * 70000 + '"}', TOO_LONG),
], ids=["amount-as-string", "amount-with-fraction", "amount-exponent", "amount-beyond-64-bit", "amount-1e309",
        "text-as-number", "id-as-number", "nan", "array", "not-json", "negative", "most-negative",
        "10000-digit-text", "65-characters", "fee-rates-too-large"])
def test_loan_update_refuses_bad_input_and_stores_nothing(api, admin_token, db, raw, expected):
    # A body that does not decode as the record is a failure; values that decode but cannot be stored
    # as given are refused by name. Either way the row stays as it was.
    r = api.post("/vemo/admin/config/loan/update", raw=raw.encode(), token=admin_token)
    assert r.status_code == 200 and r.json() == expected
    assert loan_row(db) == LOAN_ROW


# --- day-loan bands ----------------------------------------------------------------------------------


def test_band_add_list_update_delete(api, admin_token, db):
    # The whole life of a band through the back office, checked in the table at every step.
    body = {"id": 77, "minAmount": 1000, "maxAmount": 5000, "fee7day": 50.5, "fee14day": 90}
    assert api.post("/vemo/admin/config/dayLoan/add", json=body, token=admin_token).json() == OK
    assert api.post("/vemo/admin/config/dayLoan/add", json={"maxAmount": 800}, token=admin_token).json() == OK
    rows = bands(db)
    assert [r[1:] for r in rows] == [("1000.00", "5000.00", "50.50", "90.00"), ("0.00", "800.00", "0.00", "0.00")]
    first, second = rows[0][0], rows[1][0]
    assert first != 77

    listed = api.post("/vemo/admin/config/dayLoan/list", token=admin_token)
    assert listed.json()["code"] == 0 and listed.json()["msg"] == "SUCCESS"
    assert [b["id"] for b in listed.json()["data"]["items"]] == [second, first]
    assert '"fee7day":50.50' in listed.text

    # Zero or absent values leave their columns alone.
    upd = {"id": first, "minAmount": 0, "maxAmount": 6000, "fee7day": 0, "fee14day": 95.25}
    assert api.post("/vemo/admin/config/dayLoan/update", json=upd, token=admin_token).json() == OK
    assert bands(db)[0] == (first, "1000.00", "6000.00", "50.50", "95.25")
    assert api.post("/vemo/admin/config/dayLoan/update", json={"id": first, "fee7day": 0},
                    token=admin_token).json() == OK
    assert api.post("/vemo/admin/config/dayLoan/update", json={"id": 999999, "fee7day": 1},
                    token=admin_token).json() == OK
    assert bands(db)[0] == (first, "1000.00", "6000.00", "50.50", "95.25")

    assert api.post("/vemo/admin/config/dayLoan/delete", params={"id": str(second)},
                    token=admin_token).json() == OK
    assert [r[0] for r in bands(db)] == [first]
    assert api.post("/vemo/admin/config/dayLoan/delete", data={"id": str(first)},
                    token=admin_token).json() == OK
    assert bands(db) == []


@pytest.mark.parametrize("path, raw, expected", [
    ("add", '{"minAmount": "1000"}', SYS_ERR),
    ("add", '{"minAmount": 1e309}', SYS_ERR),
    ("add", '{"fee7day": NaN}', SYS_ERR),
    ("add", '{"id": 1.5, "minAmount": 1}', SYS_ERR),
    ("add", '{"id": "7", "minAmount": 1}', SYS_ERR),
    ("add", 'garbage', SYS_ERR),
    ("add", '{"minAmount": -1, "maxAmount": 10}', OUT_OF_RANGE),
    ("add", '{"fee14day": -0.01}', OUT_OF_RANGE),
    ("add", '{"maxAmount": 1e18}', OUT_OF_RANGE),
    ("add", '{"maxAmount": 1' + "0" * 10000 + '}', SYS_ERR),
    ("update", '{"id": 1, "fee7day": "5"}', SYS_ERR),
    ("update", '{"id": 1, "fee7day": -5}', OUT_OF_RANGE),
    ("update", '{"id": 1, "maxAmount": 123456789012345678901}', OUT_OF_RANGE),
    ("update", '{"fee7day": 5}', ID_REQUIRED),
    ("update", '{"id": 0, "fee7day": 5}', ID_REQUIRED),
    ("update", '{"id": null, "fee7day": 5}', ID_REQUIRED),
    ("update", '{"id": 99999999999999999999, "fee7day": 5}', SYS_ERR),
], ids=["add-string", "add-1e309", "add-nan", "add-fractional-id", "add-string-id", "add-not-json",
        "add-negative", "add-negative-cent", "add-too-large", "add-10000-digits", "update-string",
        "update-negative", "update-too-large", "update-no-id", "update-id-0", "update-null-id",
        "update-id-beyond-64-bit"])
def test_band_writes_refuse_bad_input_and_store_nothing(api, admin_token, db, path, raw, expected):
    # Undecodable bodies are failures, amounts the column cannot hold are refused, nothing is stored.
    band = put_band(db, 1000, 5000, 50, 90)
    raw = raw.replace('"id": 1,', f'"id": {band},')
    r = api.post("/vemo/admin/config/dayLoan/" + path, raw=raw.encode(), token=admin_token)
    assert r.status_code == 200 and r.json() == expected
    assert bands(db) == [(band, "1000.00", "5000.00", "50.00", "90.00")]


@pytest.mark.parametrize("how, expected", [
    ({"json": {"id": "BAND"}}, ID_REQUIRED),
    ({}, ID_REQUIRED),
    ({"params": {"id": "BAND" + "abc"}}, INVALID),
    ({"params": {"id": "BAND.0"}}, INVALID),
    ({"params": {"id": " BAND"}}, INVALID),
    ({"params": {"id": "9" * 10000}}, INVALID),
    ({"params": {"id": "-0"}}, OK),
], ids=["id-in-json", "no-id", "trailing-letters", "decimal", "blank", "10000-digits", "minus-zero"])
def test_band_delete_takes_a_whole_number_from_query_or_form(api, admin_token, db, how, expected):
    # The id comes from the query or a form, never a JSON body, and only a whole number deletes anything:
    # "7abc" must not delete band 7.
    band = put_band(db, 1000, 5000, 50, 90)
    kw = {k: {kk: vv.replace("BAND", str(band)) for kk, vv in v.items()} for k, v in how.items()}
    r = api.post("/vemo/admin/config/dayLoan/delete", token=admin_token, **kw)
    assert r.json() == expected
    assert [b[0] for b in bands(db)] == [band]


@pytest.mark.parametrize("amount, expected", [
    ("5000", (1000, 5000)),
    ("1000", (1000, 5000)),
    ("  3000.5 ", (1000, 5000)),
    ("999.99", None),
    ("9000.01", None),
    ("-0", None),
    ("-5", None),
    ("1e3", (1000, 5000)),
], ids=["upper-bound", "lower-bound", "blanks", "below", "above", "minus-zero", "negative", "exponent"])
def test_by_amount_finds_the_inclusive_band(api, member_token, db, amount, expected):
    # Both bounds are inclusive; no band gives data null.
    put_band(db, 1000, 5000, 50, 90)
    put_band(db, 6000, 9000, 70, 130)
    r = api.post("/vemo/config/dayLoan/byAmount", params={"amount": amount}, token=member_token)
    body = r.json()
    assert (body["code"], body["msg"]) == (0, "SUCCESS")
    if expected is None:
        assert body["data"] is None
    else:
        assert (body["data"]["minAmount"], body["data"]["maxAmount"]) == expected
        assert list(body["data"]) == ["id", "minAmount", "maxAmount", "fee7day", "fee14day"]


@pytest.mark.parametrize("first, second", [((5000, 9000), (1000, 5000)), ((1000, 5000), (5000, 9000)),
                                           ((0, 100000), (-1, 5000))])
def test_by_amount_over_overlapping_bands_takes_the_smallest_lower_bound(api, member_token, db, first, second):
    # Bands stored before overlaps were refused may both hold an amount: the one with the smallest lower
    # bound is answered, whichever was stored first.
    put_band(db, *first, 50, 90)
    put_band(db, *second, 70, 130)
    data = api.post("/vemo/config/dayLoan/byAmount", data={"amount": "5000"}, token=member_token).json()["data"]
    assert (data["minAmount"], data["maxAmount"]) == min(first, second)


def test_band_amounts_are_stored_and_compared_exactly(api, admin_token, member_token, db):
    # Amounts of seventeen digits keep every digit; a look-up a thousandth above the band finds nothing,
    # which a comparison through doubles would not tell apart.
    raw = '{"minAmount": 0.1, "maxAmount": 9999999999999999.99, "fee7day": 1.005, "fee14day": 12345678901234567}'
    assert api.post("/vemo/admin/config/dayLoan/add", raw=raw.encode(), token=admin_token).json() == OK
    [band] = bands(db)
    assert band[1:] == ("0.10", "9999999999999999.99", "1.01", "12345678901234567.00")
    for amount, found in [("9999999999999999.99", True), ("9999999999999999.991", False), ("0.1", True),
                          ("0.0999", False), ("1e16", False), ("99999999999999.999e2", True)]:
        data = api.post("/vemo/config/dayLoan/byAmount", params={"amount": amount}, token=member_token).json()
        assert data["code"] == 0 and (data["data"] is not None) == found, amount


@pytest.mark.parametrize("lo, hi, refused", [
    (0, 999.99, False), (5000.01, 9000, False), (None, None, False),
    (5000, 9000, True), (0, 1000, True), (2000, 3000, True), (0, 10000, True), (999.995, 2000, True),
    (4999.99, 4999.99, True),
])
def test_band_add_refuses_an_overlapping_band(api, admin_token, db, lo, hi, refused):
    # Bounds are inclusive: a band sharing an amount with a stored one, even a single bound, is refused.
    put_band(db, 1000, 5000, 50, 90)
    body = {"fee7day": 1, "fee14day": 2}
    if lo is not None:
        body.update(minAmount=lo, maxAmount=hi)
    answer = api.post("/vemo/admin/config/dayLoan/add", json=body, token=admin_token).json()
    assert answer == ({"code": 7000, "msg": "金额区间与已有区间重叠"} if refused else OK)
    assert len(bands(db)) == (1 if refused else 2)


def test_band_update_refuses_an_overlapping_range(api, admin_token, db):
    # An update is checked with the range the band would get, against the other bands only.
    a = put_band(db, 1000, 5000, 50, 90)
    b = put_band(db, 6000, 9000, 70, 130)
    path = "/vemo/admin/config/dayLoan/update"
    overlap = {"code": 7000, "msg": "金额区间与已有区间重叠"}
    assert api.post(path, json={"id": b, "minAmount": 5000}, token=admin_token).json() == overlap
    assert api.post(path, json={"id": a, "maxAmount": 7000, "fee7day": 1}, token=admin_token).json() == overlap
    assert bands(db) == [(a, "1000.00", "5000.00", "50.00", "90.00"), (b, "6000.00", "9000.00", "70.00", "130.00")]
    assert api.post(path, json={"id": b, "minAmount": 5000.01}, token=admin_token).json() == OK
    assert api.post(path, json={"id": a, "minAmount": 900, "fee7day": 55}, token=admin_token).json() == OK
    assert bands(db) == [(a, "900.00", "5000.00", "55.00", "90.00"), (b, "5000.01", "9000.00", "70.00", "130.00")]


def test_simultaneous_overlapping_adds_store_one_band(api, admin_token, db):
    # Eight administrators add the same band at once: the band table is locked for the check, so one is
    # stored and seven are refused.
    start = threading.Barrier(8)
    answers = []

    def add():
        start.wait()
        answers.append(api.post("/vemo/admin/config/dayLoan/add", json={"minAmount": 100, "maxAmount": 200},
                                token=admin_token).json())

    threads = [threading.Thread(target=add) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(a["code"] for a in answers) == [0] + [7000] * 7
    assert [b[1:3] for b in bands(db)] == [("100.00", "200.00")]


@pytest.mark.parametrize("how, expected", [
    ({}, SYS_ERR),
    ({"params": {"amount": "   "}}, SYS_ERR),
    ({"json": {"amount": "5000"}}, SYS_ERR),
    ({"params": {"amount": "abc"}}, INVALID),
    ({"params": {"amount": "5000abc"}}, INVALID),
    ({"params": {"amount": "NaN"}}, INVALID),
    ({"params": {"amount": "1e309"}}, INVALID),
    ({"params": {"amount": "0x10"}}, INVALID),
    ({"params": {"amount": "1" + "0" * 10000}}, INVALID),
], ids=["missing", "blank", "json-body", "letters", "trailing-letters", "nan", "1e309", "hex", "10000-digits"])
def test_by_amount_refuses_what_is_not_a_number(api, member_token, db, how, expected):
    # An absent amount is a failure; text that is not a finite number is refused instead of being read
    # by the database as 0 or as its leading digits ("5000abc" would find the 5000 band).
    put_band(db, 0, 10000, 50, 90)
    assert api.post("/vemo/config/dayLoan/byAmount", token=member_token, **how).json() == expected
