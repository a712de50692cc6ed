"""Member profile stages, account view and repayment list against the real server, MariaDB and Redis."""

import json
import secrets
import string
from concurrent.futures import ThreadPoolExecutor

import pytest

INFO = "/vemo/web/member/info"
ID_STAGE = "/vemo/web/member/detail/id/add"
BASIC_STAGE = "/vemo/web/member/detail/basic/add"
BANK_STAGE = "/vemo/web/member/detail/bank/add"
REPAYMENTS = "/vemo/web/member/repayment/list"

DUPLICATE = "存在相同资料,无法申请贷款"
TOO_LONG = "参数过长"
BAD_REQUEST = "参数格式错误"


def call(api, path, token, body=None, raw=None):
    r = api.post(path, json=body, raw=raw, token=token)
    assert r.status_code == 200, r.text
    return r.json()


def row(db, table, member_id):
    with db.cursor() as c:
        c.execute(f"SELECT * FROM {table} WHERE ID=%s", (member_id,))
        return c.fetchone()


def rows_of(db, sql, *args):
    with db.cursor() as c:
        c.execute(sql, args)
        return c.fetchall()


def unique_name():
    # Two random Latin words, so names of other tests never clash with ours.
    letters = string.ascii_lowercase
    return "".join(secrets.choice(letters) for _ in range(6)).title() + " " + \
        "".join(secrets.choice(letters) for _ in range(6)).title()


def test_identity_stage_writes_details_and_clears_photos_not_sent(api, db, web_members):
    """The identity stage writes every sent detail, ignores a body id and clears unsent photos in MEMBER_INFO."""
    phone, token = web_members.add(complete=False, IDCARD_HAND="old-member.png", UPDATE_TIME="2020-01-01 00:00:00")
    with db.cursor() as c:
        c.execute("UPDATE MEMBER_INFO_DETAIL SET IDCARD_HAND='old-detail.png', BANK_CARD='6222' WHERE ID=%s", (phone,))
    body = {"id": "13000000000", "name": "王小明", "idcard": "110101199001011234", "idcardFront": "/f.png",
            "idcardBack": "/b.png", "location": "北京"}
    assert call(api, ID_STAGE, token, body) == {"code": 0, "msg": "SUCCESS"}

    member = row(db, "MEMBER_INFO", phone)
    assert (member["NAME"], member["IDCARD"], member["IDCARD_FRONT"], member["IDCARD_BACK"]) == \
        ("王小明", "110101199001011234", "/f.png", "/b.png")
    assert member["IDCARD_HAND"] is None
    assert member["ID_INFO"] == 1 and member["BASIC_INFO"] == 0
    assert member["UPDATE_TIME"].year >= 2024
    detail = row(db, "MEMBER_INFO_DETAIL", phone)
    assert (detail["NAME"], detail["IDCARD"], detail["LOCATION"]) == ("王小明", "110101199001011234", "北京")
    assert detail["IDCARD_HAND"] == "old-detail.png" and detail["BANK_CARD"] == "6222"
    assert row(db, "MEMBER_INFO", "13000000000") is None


def test_identity_card_of_a_member_with_an_order_is_refused_and_nothing_written(api, db, web_members):
    """Another member's card number whose owner has an order refuses the stage and leaves both rows as they were."""
    owner, _ = web_members.add(IDCARD="330101199202022222")
    web_members.order(owner)
    phone, token = web_members.add(complete=False)
    before = (row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone))
    answer = call(api, ID_STAGE, token, {"name": unique_name(), "idcard": "330101199202022222", "idcardHand": "/h"})
    assert answer == {"code": 7000, "msg": DUPLICATE}
    assert (row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone)) == before


@pytest.mark.parametrize("variant, refused", [
    (lambda n: n.lower(), True),
    (lambda n: n.upper(), True),
    (lambda n: n.replace(" ", "-"), True),
    (lambda n: " " + n.replace(" ", ".\t") + "!", True),
    (lambda n: n.replace(" ", "\u3000"), False),  # a full-width space is a character of its own
    (lambda n: n + "x", False),
])
def test_names_are_compared_after_normalising(api, db, web_members, variant, refused):
    """A name equal to that of a member with an order after normalising is refused; other names pass."""
    name = unique_name()
    owner, _ = web_members.add(NAME=name)
    web_members.order(owner, DELETED=1)  # deleted orders count too
    phone, token = web_members.add(complete=False)
    answer = call(api, ID_STAGE, token, {"name": variant(name)})
    if refused:
        assert answer == {"code": 7000, "msg": DUPLICATE}
        assert row(db, "MEMBER_INFO", phone)["ID_INFO"] == 0
    else:
        assert answer["code"] == 0
        assert row(db, "MEMBER_INFO", phone)["NAME"] == variant(name)


@pytest.mark.parametrize("owner_columns, owner_has_order", [
    ({}, False),             # the same name without any order
    ({"DELETED": 1}, True),  # a deleted member never clashes
])
def test_same_name_without_clash(api, web_members, owner_columns, owner_has_order):
    """Members without orders and deleted members do not block a name."""
    name = unique_name()
    owner, _ = web_members.add(NAME=name, **owner_columns)
    if owner_has_order:
        web_members.order(owner)
    _, token = web_members.add(complete=False)
    assert call(api, ID_STAGE, token, {"name": name})["code"] == 0


def test_own_identity_with_own_order_passes(api, db, web_members):
    """The member's own row never clashes with the member's own submission."""
    name = unique_name()
    phone, token = web_members.add(NAME=name, IDCARD="440101199303033333")
    web_members.order(phone)
    assert call(api, ID_STAGE, token, {"name": name, "idcard": "440101199303033333"})["code"] == 0


@pytest.mark.parametrize("path, flag", [(BASIC_STAGE, "BASIC_INFO"), (BANK_STAGE, "BANK_INFO")])
def test_basic_and_bank_stages_set_their_flag_and_write_sent_fields(api, db, web_members, path, flag):
    """Both stages set only their flag, write the sent details, keep the rest and leave UPDATE_TIME alone."""
    phone, token = web_members.add(complete=False, UPDATE_TIME="2020-01-01 00:00:00")
    with db.cursor() as c:
        c.execute("UPDATE MEMBER_INFO_DETAIL SET CONTACT='老张' WHERE ID=%s", (phone,))
    assert call(api, path, token, raw="") == {"code": 0, "msg": "SUCCESS"}
    assert row(db, "MEMBER_INFO", phone)[flag] == 1
    body = {"organization": "某公司", "bankName": "工商银行", "bankCard": "6222020200112233445", "contact": None}
    assert call(api, path, token, body)["code"] == 0
    member, detail = row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone)
    assert member[flag] == 1 and member["ID_INFO"] == 0
    assert member["UPDATE_TIME"].year == 2020
    assert (detail["ORGANIZATION"], detail["BANK_NAME"], detail["BANK_CARD"], detail["CONTACT"]) == \
        ("某公司", "工商银行", "6222020200112233445", "老张")


@pytest.mark.parametrize("path", [ID_STAGE, BASIC_STAGE, BANK_STAGE])
@pytest.mark.parametrize("body, msg", [
    ({"name": 123}, BAD_REQUEST),
    ({"idcard": ["110101"]}, BAD_REQUEST),
    ({"bankCard": {"no": 1}}, BAD_REQUEST),
    ({"monthlyIncome": 5000.5}, BAD_REQUEST),
    ({"name": "x" * 10000}, TOO_LONG),
    ({"name": "张" * 256}, TOO_LONG),
    ({"idcard": "1" * 65}, TOO_LONG),
    ({"address": "a" * 513}, TOO_LONG),
    ({"idcardHand": "9" * 10000}, TOO_LONG),
])
def test_bad_profile_input_is_refused_and_nothing_written(api, db, web_members, path, body, msg):
    """Wrong types and texts longer than their column are refused before any write."""
    phone, token = web_members.add(complete=False)
    before = (row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone))
    assert call(api, path, token, {"location": "上海", **body}) == {"code": 7000, "msg": msg}
    assert (row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone)) == before


@pytest.mark.parametrize("path", [ID_STAGE, BASIC_STAGE, BANK_STAGE])
@pytest.mark.parametrize("raw", ['{"name": 1e309, "location": "x"}', '{"name": "x", ', "not json", "[1, 2]", "null"])
def test_undecodable_profile_body_is_refused_and_nothing_written(api, db, web_members, path, raw):
    """A body that is not a JSON object would read as no fields and clear the identity: it is refused."""
    phone, token = web_members.add(complete=False, NAME="原名", IDCARD="110", IDCARD_HAND="/h.png")
    before = (row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone))
    assert call(api, path, token, raw=raw) == {"code": 7000, "msg": BAD_REQUEST}
    assert (row(db, "MEMBER_INFO", phone), row(db, "MEMBER_INFO_DETAIL", phone)) == before


def test_texts_as_long_as_their_column_are_stored(api, db, web_members):
    """The length limit counts characters, so a name of 255 Chinese characters still fits."""
    phone, token = web_members.add(complete=False)
    assert call(api, ID_STAGE, token, {"name": "张" * 255, "idcard": "1" * 64})["code"] == 0
    assert row(db, "MEMBER_INFO", phone)["NAME"] == "张" * 255


INFO_KEYS = ["id", "name", "level", "idInfo", "basicInfo", "bankInfo", "addTime", "updateTime", "status", "balance",
             "withdrawal", "channelCode", "channelName", "deviceType", "lastLoginIp", "lastLoginCountry",
             "lastLoginCity", "email", "emailVerified", "withdrawalStatus", "orderList", "detail"]


def test_account_view_without_orders(api, web_members):
    """A member without orders gets everApproved 0, no order list and no withdrawal status; no secrets leak."""
    phone, token = web_members.add(NAME="赵六", IDCARD="secret-card", WITHDRAWAL_PWD="123456", PASSWORD="pw-hash",
                                   BALANCE="12.50", IDCARD_FRONT="/front.png")
    r = api.post(INFO, token=token)
    answer = r.json()
    assert answer["code"] == 0 and answer["msg"] == "SUCCESS"
    data = answer["data"]
    assert list(data) == ["detail", "everApproved", "info", "orderList", "withdrawalStatus"]
    assert (data["everApproved"], data["orderList"], data["withdrawalStatus"]) == (0, [], None)
    info = data["info"]
    assert list(info) == INFO_KEYS
    assert (info["id"], info["name"], info["idInfo"], info["status"]) == (phone, "赵六", 1, 0)
    assert (info["withdrawalStatus"], info["orderList"], info["detail"]) == (None, [], None)
    assert '"balance":12.50,' in r.text
    for secret in ("secret-card", "123456", "pw-hash", "/front.png"):
        assert secret not in json.dumps(info)
    assert data["detail"]["id"] == phone


def test_account_view_shows_the_first_live_order(api, web_members):
    """With orders, the view shows the first live order, its words and whether any was ever approved."""
    phone, token = web_members.add()
    order_id = web_members.order(phone, STATUS="7", STATUS_NAME="放款成功", STATUS_CONTENT="已转入", EVER_APPROVED=1)
    web_members.order(phone, DELETED=1, STATUS="3")
    other, _ = web_members.add()
    web_members.order(other, STATUS="2")
    data = call(api, INFO, token)["data"]
    assert data["orderList"] == [{"everApproved": 1, "orderId": order_id, "status": "7", "statusName": "放款成功"}]
    assert data["withdrawalStatus"] == {"statusContent": "已转入", "statusName": "放款成功"}
    assert data["everApproved"] == 1


def test_account_view_of_a_session_without_member_row(api, web_members):
    """A session whose member row is gone answers 401 with no data."""
    token = web_members.session("17000000000")
    assert call(api, INFO, token) == {"code": 401, "msg": "请先登录", "data": None}


def approved_month_order(web_members, phone, **columns):
    return web_members.order(phone, EVER_APPROVED=1, STATUS="7", SUM_LOAN="5000", LOAN_DEADLINE="6",
                             DEADLINE_TYPE=1, LOAN_RATE="0.6", MONTHLY_PAYMENTS="838.33", REPAYMENT_AMOUNT="5030.00",
                             MONTH_PAY_DAY="1", REPAYMENT_DATE="2024-07-29 10:00:00", **columns)


def plan_rows(db, order_id):
    return rows_of(db, "SELECT PERIOD_NO, AMOUNT, DUE_DATE, STATUS FROM ORDER_REPAY_PLAN WHERE ORDER_ID=%s "
                       "ORDER BY PERIOD_NO", order_id)


def test_repayment_list_creates_the_missing_plan_of_approved_orders(api, db, web_members):
    """An approved order gets its plan on first view, listed by period; unapproved orders give no item."""
    phone, token = web_members.add()
    order_id = approved_month_order(web_members, phone)
    web_members.order(phone, EVER_APPROVED=0, SUM_LOAN="100")
    items = call(api, REPAYMENTS, token)["data"]["items"]
    assert len(items) == 1
    item = items[0]
    assert list(item) == ["createDate", "deadlineType", "loanDeadline", "loanDeadlineDay", "monthPayDay",
                          "monthlyPayments", "orderId", "plans", "repaymentAmount", "repaymentDate", "status",
                          "statusName", "sumLoan"]
    assert (item["orderId"], item["createDate"], item["repaymentDate"], item["loanDeadlineDay"]) == \
        (order_id, "2024-01-31 10:00:00", "2024-07-29 10:00:00", None)
    plans = item["plans"]
    assert [p["periodNo"] for p in plans] == [1, 2, 3, 4, 5, 6]
    assert [p["amount"] for p in plans] == [838.33] * 5 + [838.35]
    assert plans[0] == {"periodNo": 1, "amount": 838.33, "dueDate": "2024-03-01 10:00:00", "status": 0,
                        "repayDate": None}
    assert len(plan_rows(db, order_id)) == 6
    call(api, REPAYMENTS, token)
    assert len(plan_rows(db, order_id)) == 6


def test_repayment_list_shows_only_own_orders(api, db, web_members):
    """Another member's approved order is neither listed nor given a plan by this member's view."""
    owner, _ = web_members.add()
    order_id = approved_month_order(web_members, owner)
    _, token = web_members.add()
    assert call(api, REPAYMENTS, token) == {"code": 0, "msg": "SUCCESS", "data": {"items": []}}
    assert plan_rows(db, order_id) == ()


def test_simultaneous_first_views_store_one_plan(api, db, web_members):
    """Ten simultaneous first views of an approved order store its six instalments once."""
    phone, token = web_members.add()
    order_id = approved_month_order(web_members, phone)
    with ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(lambda _: call(api, REPAYMENTS, token), range(10)))
    assert all(len(a["data"]["items"][0]["plans"]) == 6 for a in answers)
    assert [r["PERIOD_NO"] for r in plan_rows(db, order_id)] == [1, 2, 3, 4, 5, 6]


def py_normalize(name):
    """The comparison form of a name: whitespace and ASCII punctuation dropped, ASCII capitals lowered."""
    dropped = set("\t\n\r ") | {chr(c) for r in ((0x21, 0x2F), (0x3A, 0x40), (0x5B, 0x60), (0x7B, 0x7E))
                                for c in range(r[0], r[1] + 1)}
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in name if c not in dropped)


@pytest.mark.parametrize("stored, typed, refused", [
    ("Wang-Xiao Ming!", "wangxiaoming", True),
    ("\tWANG.xiao`ming~", "Wang Xiao Ming", True),
    ("[王]{小}(明)", "王小明", True),
    ("王\u3000小明", "王小明", False),      # a full-width space is kept
    ("Élodie Durand", "élodie durand", False),  # only ASCII capitals are lowered
    ("Élodie Durand", "Élodie-durand", True),
    ("O'Brien·Ann", "obrien·ann", True),
    ("---", "...", True),                  # both normalise to the empty name
])
def test_stored_name_key_matches_the_service_normalisation(api, db, web_members, stored, typed, refused):
    """The stored comparison form of every written name equals the service's normalisation, so the
    identity stage finds the clash through it (the owner's name is the stored variant here)."""
    suffix = unique_name().replace(" ", "")
    stored, typed = stored + suffix, typed + suffix
    owner, _ = web_members.add(NAME=stored)
    web_members.order(owner)
    assert row(db, "MEMBER_INFO", owner)["NAME_KEY"] == py_normalize(stored)
    phone, token = web_members.add(complete=False)
    answer = call(api, ID_STAGE, token, {"name": typed})
    assert (answer == {"code": 7000, "msg": DUPLICATE}) is refused, answer
    if not refused:
        assert row(db, "MEMBER_INFO", phone)["NAME_KEY"] == py_normalize(typed)
