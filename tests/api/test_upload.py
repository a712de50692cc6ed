"""File upload (multipart form, extension, size and signature checks, day folders, random names, the
public path) and the message endpoint."""

import os
import re
import socket
import stat
import threading
import time
from pathlib import Path

import pytest
import requests

UPLOAD = "/vemo/common/image/upload"
MSG = "/vemo/common/msg/send"
SUCCESS = {"code": 0, "msg": "SUCCESS"}
SYS_ERR = {"code": 8000, "msg": "系统繁忙，请稍后重试"}
NOT_LOGGED_IN = {"code": 401, "msg": "请先登录"}
BAD_NAME = {"code": 7000, "msg": "文件名格式不正确"}
BAD_TYPE = {"code": 7000, "msg": "不支持的文件类型，仅允许上传 jpg/jpeg/png/gif/bmp/webp/pdf"}
EMPTY = {"code": 7000, "msg": "请选择要上传的文件"}
MISMATCH = {"code": 7000, "msg": "文件内容与扩展名不匹配，请上传真实的图片或PDF文件"}
NO_FOLDER = {"code": 7000, "msg": "上传目录不存在"}

MAX = 10 * 1024 * 1024
BODY_LIMIT = MAX + 256 * 1024
BOUNDARY = "----vemoTestBoundary7MA4YWxk"

JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"
GIF = b"GIF89a\x01\x00\x01\x00"
BMP = b"BM\x3a\x00\x00\x00"
WEBP = b"RIFF\x24\x00\x00\x00WEBPVP8 "
PDF = b"%PDF-1.7\r\n%\xe2\xe3\xcf\xd3\r\n"


# --- helpers -----------------------------------------------------------------------------------------


def part(name, data=b"", filename=None, content_type=None):
    """One form part; names are written between quotes as given (bytes pass through unescaped)."""
    if isinstance(name, str):
        name = name.encode()
    disposition = b'Content-Disposition: form-data; name="' + name + b'"'
    if filename is not None:
        if isinstance(filename, str):
            filename = filename.encode()
        disposition += b'; filename="' + filename + b'"'
    lines = [disposition]
    if content_type:
        lines.append(b"Content-Type: " + content_type.encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + data


def multipart(*parts, boundary=BOUNDARY, close=True):
    b = boundary.encode()
    body = b"".join(b"--" + b + b"\r\n" + p + b"\r\n" for p in parts)
    return body + (b"--" + b + b"--\r\n" if close else b"")


def post_form(token, body, content_type=f"multipart/form-data; boundary={BOUNDARY}", base=None, timeout=60):
    headers = {"Content-Type": content_type} if content_type else {}
    if token is not None:
        headers["token"] = token
    return requests.post((base or os.environ["VEMO_URL"]) + UPLOAD, data=body, headers=headers, timeout=timeout,
                         allow_redirects=False)


def upload_file(token, filename, content, **kw):
    return post_form(token, multipart(part("file", content, filename, "application/octet-stream")), **kw)


def upload_folder():
    return Path(os.environ["FILE_FOLDER"])


def files_under(folder):
    folder = Path(folder)
    if not folder.exists():
        return set()
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}


def today():
    return time.strftime("%Y%m%d")


def stored_file(folder, public_path, ext):
    """Checks the public path's shape and returns the file it names below the folder."""
    m = re.fullmatch(r"/files/(\d{8})/([0-9a-f]{32})\.([a-z]+)", public_path)
    assert m, public_path
    assert m.group(3) == ext
    assert m.group(1) in (today(), time.strftime("%Y%m%d", time.localtime(time.time() - 60)))
    return Path(folder) / m.group(1) / f"{m.group(2)}.{m.group(3)}"


def umask():
    current = os.umask(0)
    os.umask(current)
    return current


@pytest.fixture
def folder_watch():
    """Snapshot of the upload folder; call it afterwards for the files added since."""
    before = files_under(upload_folder())
    return lambda: files_under(upload_folder()) - before


# --- accepted uploads -----------------------------------------------------------------------------


@pytest.mark.parametrize("filename, content, ext", [
    ("photo.JPG", JPEG, "jpg"),
    ("a.jpeg", JPEG, "jpeg"),
    ("p.png", PNG, "png"),
    ("anim.gif", GIF, "gif"),
    ("pic.bmp", BMP, "bmp"),
    ("pic.webp", WEBP, "webp"),
    ("scan.tar.pdf", PDF, "pdf"),
    (".png", PNG, "png"),
    ("a.png", PDF, "png"),                     # signatures are not matched to extensions
    ("report.PDF", JPEG, "pdf"),
    ("../../../../../../tmp/evil.png", PNG, "png"),  # the client's path never reaches the disk
    ("..\\..\\evil.gif", GIF, "gif"),
    (b"a.exe\x00.png", PNG, "png"),           # a NUL in the name: only the checked extension is used
    ("图片.Webp", WEBP, "webp"),
])
def test_upload_stores_a_new_file_under_a_random_name(member_session, folder_watch, filename, content, ext):
    """Every allowed name and signature is stored in today's folder under 32 random hex digits."""
    r = upload_file(member_session, filename, content + b"\r\n--" + BOUNDARY.encode() + b"x tail")
    assert r.status_code == 200
    body = r.json()
    assert body["code"] == 0 and body["msg"] == "SUCCESS", body
    assert list(body["data"]) == ["path"]
    path = stored_file(upload_folder(), body["data"]["path"], ext)
    assert path.read_bytes() == content + b"\r\n--" + BOUNDARY.encode() + b"x tail"
    # Exactly one new file, and it is the one inside the day folder.
    assert folder_watch() == {path.relative_to(upload_folder()).as_posix()}
    assert stat.S_IMODE(path.stat().st_mode) == 0o644 & ~umask()
    assert not Path("/tmp/evil.png").exists()


def test_upload_takes_the_first_file_field_and_ignores_other_parts(member_session, folder_watch):
    """Other fields, a "file" value without a file name and a second file are all ignored."""
    body = multipart(part("note", b"hello"), part("file", b"not a file"), part("file", PNG + b"1", "one.png"),
                     part("file", PDF, "two.pdf"))
    r = post_form(member_session, body)
    assert r.json()["code"] == 0, r.text
    path = stored_file(upload_folder(), r.json()["data"]["path"], "png")
    assert path.read_bytes() == PNG + b"1"
    assert len(folder_watch()) == 1


def test_exactly_the_size_bound_is_stored_and_one_byte_more_refused(member_session, folder_watch):
    """10,485,760 bytes is the largest upload; 10,485,761 answers code 8000 and stores nothing."""
    content = PNG + b"\x00" * (MAX - len(PNG))
    r = upload_file(member_session, "big.png", content, timeout=120)
    assert r.json()["code"] == 0, r.text
    path = stored_file(upload_folder(), r.json()["data"]["path"], "png")
    assert path.stat().st_size == MAX
    assert path.read_bytes() == content
    added = folder_watch()
    r = upload_file(member_session, "big.png", content + b"\x00", timeout=120)
    assert r.json() == SYS_ERR
    assert folder_watch() == added


# --- refusals ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("body, content_type, expected", [
    pytest.param(multipart(part("file", PNG, "photo")), None, BAD_NAME, id="name-without-dot"),
    pytest.param(multipart(part("file", PNG, "")), None, BAD_NAME, id="empty-name"),
    pytest.param(multipart(part("file", PNG, "a.")), None, BAD_TYPE, id="name-ending-in-dot"),
    pytest.param(multipart(part("file", PNG, "a.svg")), None, BAD_TYPE, id="svg"),
    pytest.param(multipart(part("file", PNG, "a.png.exe")), None, BAD_TYPE, id="double-extension"),
    pytest.param(multipart(part("file", PNG, b"a.png\x00.exe")), None, BAD_TYPE, id="nul-before-bad-ext"),
    pytest.param(multipart(part("file", PNG, "a.png/../../x")), None, BAD_TYPE, id="slash-after-dot"),
    pytest.param(multipart(part("file", b"just some text", "a.jpg")), None, MISMATCH, id="text-as-jpg"),
    pytest.param(multipart(part("file", b"\xff\xd8\xff", "a.jpg")), None, MISMATCH, id="three-byte-jpeg"),
    pytest.param(multipart(part("file", b"<svg/>" + PNG, "a.png")), None, MISMATCH, id="signature-not-first"),
    pytest.param(multipart(part("file", b"", "a.png")), None, EMPTY, id="empty-file"),
    pytest.param(multipart(part("other", PNG, "a.png")), None, SYS_ERR, id="no-file-field"),
    pytest.param(multipart(part("file", PNG)), None, SYS_ERR, id="file-field-without-file-name"),
    pytest.param(multipart(), None, SYS_ERR, id="no-parts"),
    pytest.param(multipart(part("file", PNG, "a.png"), close=False), None, SYS_ERR, id="missing-final-boundary"),
    pytest.param(multipart(part("file", PNG, "a.png"), boundary="other"), None, SYS_ERR, id="wrong-boundary"),
    pytest.param(b'{"file": "a.png"}', "application/json", SYS_ERR, id="json-body"),
    pytest.param(b"file=a.png", "application/x-www-form-urlencoded", SYS_ERR, id="url-encoded-body"),
    pytest.param(multipart(part("file", PNG, "a.png")), "multipart/form-data", SYS_ERR, id="no-boundary"),
    pytest.param(multipart(part("file", PNG, "a.png")), "", SYS_ERR, id="no-content-type"),
    pytest.param(b"", None, SYS_ERR, id="empty-body"),
])
def test_refused_uploads_store_nothing(member_session, folder_watch, body, content_type, expected):
    """Each refusal answers its code and message and leaves the folder untouched."""
    kwargs = {} if content_type is None else {"content_type": content_type}
    r = post_form(member_session, body, **kwargs)
    assert r.status_code == 200
    assert r.json() == expected
    assert folder_watch() == set()


def test_size_is_checked_before_the_name(member_session, folder_watch):
    """An oversized file is refused as too large even when its name would also be refused."""
    r = upload_file(member_session, "noext", b"x" * (MAX + 1), timeout=120)
    assert r.json() == SYS_ERR
    assert folder_watch() == set()


def raw_exchange(request_head, body_chunks=(), timeout=20):
    """Sends a request over a plain socket and returns the answer bytes read until the server closes."""
    s = socket.create_connection(("127.0.0.1", int(os.environ["VEMO_PORT"])), timeout=timeout)
    try:
        s.sendall(request_head)
        try:
            for chunk in body_chunks:
                s.sendall(chunk)
        except OSError:
            pass  # the server stopped reading: that is the point
        data = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
        except OSError:
            pass
        return data
    finally:
        s.close()


def test_body_over_the_limit_is_refused_before_it_is_read(member_session, folder_watch):
    """A declared length over the bound gets 413 at once, without the server waiting for the body."""
    head = (f"POST {UPLOAD} HTTP/1.1\r\nHost: t\r\ntoken: {member_session}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {BODY_LIMIT + 1}\r\n\r\n").encode()
    answer = raw_exchange(head)
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert folder_watch() == set()


def test_chunked_body_over_the_limit_is_cut_off(api, member_session, folder_watch):
    """A chunked body is counted as it arrives and cut off at the bound; it is never handled."""
    head = (f"POST {UPLOAD} HTTP/1.1\r\nHost: t\r\ntoken: {member_session}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Transfer-Encoding: chunked\r\n\r\n").encode()
    first = b"--" + BOUNDARY.encode() + b'\r\nContent-Disposition: form-data; name="file"; filename="a.png"\r\n\r\n'
    piece = PNG + b"\x00" * (1024 * 1024 - len(PNG))
    chunks = [b"%x\r\n%s\r\n" % (len(first), first)] + [b"%x\r\n%s\r\n" % (len(piece), piece)] * 12
    answer = raw_exchange(head, chunks)
    # Either the 413 arrives or the connection is reset while the client still sends; never an answer.
    assert answer == b"" or answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert folder_watch() == set()
    assert api.post(MSG, token=member_session).json() == SUCCESS  # still serving


def test_upload_and_message_need_a_session(api, folder_watch):
    """Both endpoints accept any valid session and refuse callers without one."""
    assert upload_file(None, "a.png", PNG).json() == NOT_LOGGED_IN
    assert upload_file("0" * 32, "a.png", PNG).json() == NOT_LOGGED_IN
    assert api.post(MSG).json() == NOT_LOGGED_IN
    assert folder_watch() == set()


def test_upload_accepts_an_administrator_session_and_refuses_get(api, admin_token, folder_watch):
    """Administrators upload too; another method is refused without running the handler."""
    r = upload_file(admin_token, "a.gif", GIF)
    assert r.json()["code"] == 0
    assert api.get(UPLOAD, token=admin_token).json() == SYS_ERR
    assert len(folder_watch()) == 1


def test_concurrent_uploads_get_distinct_files(member_session, folder_watch):
    """Simultaneous uploads each get their own random name and file."""
    results = [None] * 8

    def one(i):
        results[i] = upload_file(member_session, f"{i}.png", PNG + str(i).encode()).json()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    paths = [r["data"]["path"] for r in results]
    assert len(set(paths)) == 8
    for i, p in enumerate(paths):
        assert stored_file(upload_folder(), p, "png").read_bytes() == PNG + str(i).encode()
    assert len(folder_watch()) == 8


@pytest.mark.parametrize("body", [None, {"phone": "13900001111", "msg": "hi"}, "not json", [1, 2]])
def test_message_send_always_succeeds(api, member_session, body):
    """The message endpoint sends nothing and answers success whatever it gets."""
    if isinstance(body, str):
        r = api.post(MSG, raw=body, token=member_session)
    else:
        r = api.post(MSG, json=body, token=member_session)
    assert r.json() == SUCCESS


# --- the upload folder ------------------------------------------------------------------------------


def test_folder_without_trailing_slash_is_created_with_the_same_paths(spawn_server, member_session, tmp_path):
    """A missing FILE_FOLDER written without "/" is created, and paths keep their shape."""
    folder = tmp_path / "deep" / "files"
    server = spawn_server({"FILE_FOLDER": str(folder)})
    r = post_form(member_session, multipart(part("file", JPEG, "x.jpg")), base=server.base_url)
    assert r.json()["code"] == 0, r.text
    path = stored_file(folder, r.json()["data"]["path"], "jpg")
    assert path.read_bytes() == JPEG
    assert stat.S_IMODE(folder.stat().st_mode) == 0o755 & ~umask()
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o755 & ~umask()


def test_folder_that_cannot_be_created_is_refused(spawn_server, member_session, tmp_path):
    """An upload folder below a plain file answers "上传目录不存在"."""
    blocker = tmp_path / "plain-file"
    blocker.write_bytes(b"")
    server = spawn_server({"FILE_FOLDER": str(blocker / "files") + "/"})
    r = post_form(member_session, multipart(part("file", PNG, "a.png")), base=server.base_url)
    assert r.json() == NO_FOLDER


def test_day_folder_that_cannot_be_created_is_an_error(spawn_server, member_session, tmp_path):
    """A plain file where today's folder belongs answers code 8000 and writes nothing there."""
    folder = tmp_path / "up"
    folder.mkdir()
    for day in {today(), time.strftime("%Y%m%d", time.localtime(time.time() + 60))}:
        (folder / day).write_bytes(b"occupied")
    server = spawn_server({"FILE_FOLDER": str(folder) + "/"})
    r = post_form(member_session, multipart(part("file", PNG, "a.png")), base=server.base_url)
    assert r.json() == SYS_ERR
    # The folder also holds the deny file, which every instance writes when it starts.
    assert all(p.read_bytes() == b"occupied" for p in folder.iterdir() if p.name != "ip_blacklist.conf")
