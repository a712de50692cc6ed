"""Every route of the service: registered once with its one method, and guarded by the right table.

The list below is the whole public API. A route that is missing, registered with the wrong method or
placed in the wrong access table fails here.
"""

import json
import uuid

import pytest

GET_ROUTES = {"/vemo/admin/user/session", "/vemo/config/menu"}
ROUTES = [
    "/vemo/admin/config/about/update",
    "/vemo/admin/config/agreement/list",
    "/vemo/admin/config/agreement/update",
    "/vemo/admin/config/dayLoan/add",
    "/vemo/admin/config/dayLoan/delete",
    "/vemo/admin/config/dayLoan/list",
    "/vemo/admin/config/dayLoan/update",
    "/vemo/admin/config/global/info",
    "/vemo/admin/config/global/update",
    "/vemo/admin/config/ip-record/delete",
    "/vemo/admin/config/ip-records",
    "/vemo/admin/config/language/add",
    "/vemo/admin/config/language/delete",
    "/vemo/admin/config/language/detail",
    "/vemo/admin/config/language/enable",
    "/vemo/admin/config/language/getDefault",
    "/vemo/admin/config/language/list",
    "/vemo/admin/config/language/setDefault",
    "/vemo/admin/config/language/sort",
    "/vemo/admin/config/language/update",
    "/vemo/admin/config/loan/update",
    "/vemo/admin/config/service/info",
    "/vemo/admin/config/service/update",
    "/vemo/admin/config/system/add",
    "/vemo/admin/config/system/delete",
    "/vemo/admin/config/system/detail",
    "/vemo/admin/config/system/list",
    "/vemo/admin/config/system/update",
    "/vemo/admin/config/words/add",
    "/vemo/admin/config/words/all",
    "/vemo/admin/config/words/delete",
    "/vemo/admin/config/words/list",
    "/vemo/admin/config/words/update",
    "/vemo/admin/dashboard/overdue",
    "/vemo/admin/dashboard/stats",
    "/vemo/admin/ipblack/add",
    "/vemo/admin/ipblack/delete",
    "/vemo/admin/ipblack/list",
    "/vemo/admin/ipblack/nginx",
    "/vemo/admin/ipblack/setStatusByIp",
    "/vemo/admin/ipblack/setStatus",
    "/vemo/admin/member/add",
    "/vemo/admin/member/adjustBalance",
    "/vemo/admin/member/bank/update",
    "/vemo/admin/member/batchDelete",
    "/vemo/admin/member/clearAllData",
    "/vemo/admin/member/delete",
    "/vemo/admin/member/detail/info",
    "/vemo/admin/member/detail/update",
    "/vemo/admin/member/list",
    "/vemo/admin/member/number",
    "/vemo/admin/member/recentLogin",
    "/vemo/admin/member/updateWithdrawalPwd",
    "/vemo/admin/member/update",
    "/vemo/admin/order/batchUpdateStatus",
    "/vemo/admin/order/contract/info",
    "/vemo/admin/order/delete",
    "/vemo/admin/order/list",
    "/vemo/admin/order/pin",
    "/vemo/admin/order/pinnedList",
    "/vemo/admin/order/repayPlan/list",
    "/vemo/admin/order/repayPlan/mark",
    "/vemo/admin/order/repayPlan/orderList",
    "/vemo/admin/order/updateAmount",
    "/vemo/admin/order/updateBankCard",
    "/vemo/admin/order/updateLoanDeadline",
    "/vemo/admin/order/updateLoanInfo",
    "/vemo/admin/order/updateName",
    "/vemo/admin/order/updatePhone",
    "/vemo/admin/order/updateStatus",
    "/vemo/admin/order/updateSumLoan",
    "/vemo/admin/order/updateWithdrawal",
    "/vemo/admin/order/update",
    "/vemo/admin/user/add",
    "/vemo/admin/user/delete",
    "/vemo/admin/user/list",
    "/vemo/admin/user/loginLog",
    "/vemo/admin/user/login",
    "/vemo/admin/user/logout",
    "/vemo/admin/user/session",
    "/vemo/admin/user/updatePassword",
    "/vemo/admin/user/update",
    "/vemo/common/image/upload",
    "/vemo/common/msg/send",
    "/vemo/config/about",
    "/vemo/config/agreement/fwxy",
    "/vemo/config/agreement/jkxy",
    "/vemo/config/agreement/sqxy",
    "/vemo/config/banner",
    "/vemo/config/channel/add",
    "/vemo/config/channel/check",
    "/vemo/config/channel/delete",
    "/vemo/config/channel/list",
    "/vemo/config/channel/update",
    "/vemo/config/dayLoan/byAmount",
    "/vemo/config/guide",
    "/vemo/config/loan/info",
    "/vemo/config/menu",
    "/vemo/config/service/info",
    "/vemo/config/spread/appPath",
    "/vemo/config/spread/info",
    "/vemo/config/spread/update",
    "/vemo/web/config/language/default",
    "/vemo/web/config/language/info",
    "/vemo/web/config/language/list",
    "/vemo/web/config/orderWords",
    "/vemo/web/email/bind",
    "/vemo/web/email/resetPassword",
    "/vemo/web/email/sendBindCode",
    "/vemo/web/email/sendResetCode",
    "/vemo/web/email/status",
    "/vemo/web/email/unbind",
    "/vemo/web/email/verifyResetCode",
    "/vemo/web/member/detail/bank/add",
    "/vemo/web/member/detail/basic/add",
    "/vemo/web/member/detail/id/add",
    "/vemo/web/member/info",
    "/vemo/web/member/login/phoneCode",
    "/vemo/web/member/login",
    "/vemo/web/member/logout",
    "/vemo/web/member/register/phoneCode",
    "/vemo/web/member/register",
    "/vemo/web/member/repayment/list",
    "/vemo/web/order/add",
    "/vemo/web/order/contract/info",
    "/vemo/web/order/contract/sign",
    "/vemo/web/order/detail",
    "/vemo/web/order/list",
    "/vemo/web/order/withdrawal",
]

PUBLIC_EXACT = {
    "/vemo/admin/user/login", "/vemo/web/member/login", "/vemo/web/member/login/phoneCode",
    "/vemo/web/member/register", "/vemo/web/member/register/phoneCode", "/vemo/web/email/sendResetCode",
    "/vemo/web/email/verifyResetCode", "/vemo/web/email/resetPassword", "/vemo/web/config/orderWords",
    "/vemo/config/service/info", "/vemo/config/channel/check", "/vemo/config/spread/appPath",
    "/vemo/admin/config/language/list", "/vemo/admin/config/language/detail",
    "/vemo/admin/config/language/getDefault",
}
PUBLIC_PREFIXES = ("/vemo/web/config/language/",)
BACK_OFFICE_EXTRA = {
    "/vemo/config/menu", "/vemo/config/channel/list", "/vemo/config/channel/add", "/vemo/config/channel/update",
    "/vemo/config/channel/delete", "/vemo/config/spread/update",
}
GUARD = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
# Routes whose handlers change shared state even with an empty body; the smoke run leaves them out.
STATEFUL = {"/vemo/admin/member/clearAllData"}


def method_of(path):
    return "GET" if path in GET_ROUTES else "POST"


def is_public(path):
    return path in PUBLIC_EXACT or path.startswith(PUBLIC_PREFIXES)


def is_back_office(path):
    return not is_public(path) and (path.startswith("/vemo/admin/") or path in BACK_OFFICE_EXTRA)


def test_the_route_list_is_complete_and_unique():
    # 127 POST and 2 GET routes, no path twice.
    assert len(ROUTES) == len(set(ROUTES)) == 129
    assert sum(method_of(p) == "GET" for p in ROUTES) == 2


@pytest.mark.parametrize("path", ROUTES)
def test_every_route_refuses_the_other_method(api, path):
    # Only a registered path has a method to guard: an unknown one would answer 401 or 404 instead.
    other = "POST" if method_of(path) == "GET" else "GET"
    r = api.request(other, path)
    assert r.status_code == 200 and r.json() == GUARD, (path, r.status_code, r.text[:200])


def member_token(rds):
    token = uuid.uuid4().hex
    record = {"account": "13812340000", "id": "13812340000", "token": token, "type": 1}
    rds.set("global:login:token:" + token, json.dumps(record), ex=600)
    return token


@pytest.mark.parametrize("path", [p for p in ROUTES if p not in STATEFUL])
def test_access_tables(api, rds, admin_token, path):
    # Public routes answer without a session, back-office ones only to an administrator, the rest to any session.
    method = method_of(path)
    anonymous = api.request(method, path, json={})
    member = api.request(method, path, json={}, token=member_token(rds))
    admin = api.request(method, path, json={}, token=admin_token)
    for r in (anonymous, member, admin):
        assert r.status_code == 200, (path, r.status_code, r.text[:200])
        assert r.headers["Content-Type"].startswith("application/json"), path
    if is_public(path):
        assert anonymous.json() != NOT_LOGGED_IN, path
    else:
        assert anonymous.json() == NOT_LOGGED_IN, path
    if is_back_office(path):
        assert member.json().get("code") == 401, path
    else:
        assert member.json() != NOT_LOGGED_IN, path
    assert admin.json() != NOT_LOGGED_IN, path
