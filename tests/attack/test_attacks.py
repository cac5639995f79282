"""What the engine bears: connections that lead nowhere, requests out of proportion, and secrets that are none."""

import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wire"))
import peer  # noqa: E402

stage = None
# What was given back counts as given back, with address checking too.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1")))


def setUpModule():
    global stage
    stage = peer.Stage()
    unittest.addModuleCleanup(stage.remove)


class Engine(peer.RealEngine):
    def rss_mib(self):
        with open("/proc/%d/status" % self.process.pid, encoding="ascii") as file:
            return int(re.search(r"VmRSS:\s+(\d+)", file.read()).group(1)) // 1024

    def open_files(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def log(self):
        with open(os.path.join(self.data, "logs", "engine.log"), encoding="utf-8") as file:
            return file.read()


class EngineOfFewFiles(Engine):
    BEFORE = ["sh", "-c", 'ulimit -n 160; exec "$@"', "sh"]


class EngineOfMoreAddresses(Engine):
    MORE = ["--listen", "127.0.0.2", "--http-listen", "127.0.0.2"]


class EngineOpenToOthers(Engine):
    MORE = ["--http-listen", "0.0.0.0"]


class EngineOfOpenUmask(Engine):
    BEFORE = ["sh", "-c", 'umask 0; exec "$@"', "sh"]


class AttackCase(unittest.TestCase):
    KIND = Engine

    def setUp(self):
        self.engine = self.KIND(stage)
        self.addCleanup(self.engine.close)
        self.open = []
        self.addCleanup(lambda: [sock.close() for sock in self.open])

    def connect(self, port, data=b""):
        sock = socket.create_connection(("127.0.0.1", port), 10)
        self.open.append(sock)
        if data:
            try:
                sock.sendall(data)
            except OSError:
                pass  # it had to go
        return sock

    def head(self, line, more="", token=None):
        return ("%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n%s\r\n"
                % (line, token or self.engine.token, more)).encode()

    def assert_serves(self):
        """A worker and a client get their answers, and soon."""
        began = time.monotonic()
        link, answer = self.engine.shake_hands()
        self.assertEqual(answer.id, peer.ID_WELCOME)
        link.close()
        self.assertEqual(self.engine.get("/health")["status"], "ok")
        self.assertLess(time.monotonic() - began, 5)

    def answer_to(self, sock):
        """The status of the one answer that comes."""
        answer = http.client.HTTPResponse(sock)
        answer.begin()
        return answer.status, answer.read(), answer


class Connections(AttackCase):
    def test_who_says_nothing_keeps_nobody_out(self):
        for port, start in ((self.engine.link_port, b""), (self.engine.link_port, struct.pack("<I", 60000) + b"\x22"),
                            (self.engine.http_port, b""), (self.engine.http_port, b"GET / HTTP/1.1\r\nX: ")):
            for _ in range(550):
                self.connect(port, start)
            self.assert_serves()
        self.assertLess(self.engine.open_files(), 2 * 256 + 60)

    def test_half_frames_take_bounded_memory(self):
        before = self.engine.rss_mib()
        for _ in range(1500):
            self.connect(self.engine.link_port, struct.pack("<I", 65536) + b"\x22" * 65000)
        self.assert_serves()
        self.assertLess(self.engine.rss_mib() - before, 60)

    def test_garbage_stops_nothing_and_does_not_fill_the_log(self):
        for _ in range(300):
            for port in (self.engine.link_port, self.engine.http_port):
                self.connect(port, os.urandom(5000)).close()
        self.assert_serves()
        self.assertLess(self.engine.log().count("a connection was refused"), 60)

    def test_polls_of_clients_that_are_gone_keep_nobody_out(self):
        self.engine.ask("POST", "/tasks", {"type": "tc", "text": "x"})
        for _ in range(1100):
            self.connect(self.engine.http_port, self.head("GET /api/v1/tasks/t1/events?after=999999&wait_ms=30000"))
        self.assert_serves()

    def test_bodies_that_never_come_whole_take_bounded_memory(self):
        before = self.engine.rss_mib()
        for _ in range(40):
            sock = self.connect(self.engine.http_port, self.head("POST /api/v1/tasks", "Content-Length: 16777216\r\n"))
            try:
                sock.sendall(b" " * 16_000_000)
            except OSError:
                pass  # it had to make way
        self.assert_serves()
        self.assertLess(self.engine.rss_mib() - before, 400)
        self.assertEqual(self.engine.ask("POST", "/tasks", {"type": "tc", "text": "x" * 4_000_000})[0], 201)

    def test_answers_that_nobody_reads_take_bounded_memory(self):
        self.assertEqual(self.engine.ask("POST", "/tasks", {"type": "tc", "text": "x" * 10_000_000})[0], 201)
        before = self.engine.rss_mib()
        for _ in range(60):
            sock = socket.socket()
            self.open.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", self.engine.http_port))
            sock.sendall(self.head("GET /api/v1/tasks/t1"))
        self.assertEqual(self.engine.get("/health")["status"], "ok")  # behind all of them
        self.assert_serves()
        self.assertLess(self.engine.rss_mib() - before, 600)

    def test_many_requests_on_one_connection(self):
        sock = self.connect(self.engine.http_port)
        request, answers = self.head("GET /api/v1/health"), 0
        sock.settimeout(20)
        for _ in range(20):  # a hundred at a time, unasked for answers
            sock.sendall(request * 100)
            seen = b""
            while seen.count(b"HTTP/1.1 200") < 100 or not seen.endswith(b"}\n"):
                seen += sock.recv(65536)
            answers += seen.count(b"HTTP/1.1 200")
        self.assertEqual(answers, 2000)


class FewFiles(AttackCase):
    KIND = EngineOfFewFiles

    def test_files_are_left_for_tasks(self):
        for port in (self.engine.link_port, self.engine.http_port):
            for _ in range(300):
                self.connect(port)
        film = peer.sparse_file(os.path.join(stage.new_folder(), "film.bin"), 1_000_000)
        status, task = self.engine.ask("POST", "/tasks", {"type": "mc", "text": peer.md5_text("t", film)})
        self.assertEqual(status, 201)
        full = self.engine.wait_for_task(task["id"], lambda one: one["state"] == "finished", 30)
        self.assertEqual(full["attempts"], 1)
        self.assert_serves()


class Requests(AttackCase):
    def test_bodies_out_of_proportion_are_refused(self):
        deep = b'{"type": "mc", "text": ' + b"[" * 4_000_000 + b"]" * 4_000_000 + b"}"
        wide = b'{"type": "mc", "text": "x", "y": [' + b"[],[[]]," * 900_000 + b"0]}"
        for text in (deep, wide):
            before = self.engine.rss_mib()
            sock = self.connect(self.engine.http_port, self.head("POST /api/v1/tasks", "Content-Length: %d\r\n" % len(text)))
            sock.sendall(text)
            status, body, _ = self.answer_to(sock)
            self.assertEqual((status, json.loads(body)["error"]["code"]), (400, "bad-json"))
            self.assertLess(self.engine.rss_mib() - before, 60)

    def test_a_header_without_end_is_refused(self):
        sock = self.connect(self.engine.http_port, b"GET / HTTP/1.1\r\nX: " + b"a" * 17_000)
        self.assertEqual(self.answer_to(sock)[0], 431)

    def test_a_wrong_token_opens_nothing(self):
        right = self.engine.token
        wrong = right[:-1] + ("0" if right[-1] != "0" else "1")
        for token in (wrong, right[:-1], right + "0", "", right.upper() + "x"):
            sock = self.connect(self.engine.http_port, self.head("GET /api/v1/health", token=token or " "))
            self.assertEqual(self.answer_to(sock)[0], 401)
            link, answer = self.engine.shake_hands(token=token)
            self.assertEqual((answer.id, answer.body["code"]), (peer.ID_REFUSE, 1))

    def test_a_page_in_a_browser_reaches_nothing(self):
        body = b'{"type": "mc", "text": "x"}'
        simple = ("POST /api/v1/tasks HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n"
                  "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (self.engine.http_port, len(body)))
        preflight = ("OPTIONS /api/v1/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                     "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n\r\n")
        rebound = "GET /api/v1/health HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer %s\r\n\r\n" % self.engine.token
        for request, wanted in ((simple.encode() + body, 401), (preflight.encode(), 401), (rebound.encode(), 403)):
            status, _, answer = self.answer_to(self.connect(self.engine.http_port, request))
            self.assertEqual(status, wanted)
            self.assertEqual([name for name in answer.headers if name.lower().startswith("access-control")], [])
        self.assertEqual(self.engine.get("/tasks")["tasks"], [])


class Addresses(AttackCase):
    def test_127_0_0_1_alone_unless_told_otherwise(self):
        for port in (self.engine.link_port, self.engine.http_port):
            for family, address in ((socket.AF_INET, "127.0.0.2"), (socket.AF_INET6, "::1")):
                sock = socket.socket(family)
                self.open.append(sock)
                with self.assertRaises(OSError):
                    sock.connect((address, port))


class MoreAddresses(AttackCase):
    KIND = EngineOfMoreAddresses

    def test_both_are_there_and_loopback_is_no_reason_to_warn(self):
        self.assert_serves()
        sock = socket.create_connection(("127.0.0.2", self.engine.http_port), 5)
        self.open.append(sock)
        sock.sendall(self.head("GET /api/v1/health").replace(b"Host: 127.0.0.1", b"Host: 127.0.0.2"))
        self.assertEqual(self.answer_to(sock)[0], 200)
        self.open.append(socket.create_connection(("127.0.0.2", self.engine.link_port), 5))
        self.assertNotIn("open to other machines", self.engine.log())


class OpenToOthers(AttackCase):
    KIND = EngineOpenToOthers

    def test_the_log_warns_and_names_still_lead_nowhere(self):
        self.assert_serves()
        self.assertRegex(self.engine.log(), r"port %d for the HTTP API is open to other machines, at 0\.0\.0\.0.*encrypted"
                         % self.engine.http_port)
        for host, wanted in ((b"192.0.2.7:8084", 200), (b"evil.example", 403)):
            sock = socket.create_connection(("127.0.0.1", self.engine.http_port), 5)
            self.open.append(sock)
            sock.sendall(self.head("GET /api/v1/health").replace(b"Host: 127.0.0.1", b"Host: " + host))
            self.assertEqual(self.answer_to(sock)[0], wanted)


class TaskTexts(AttackCase):
    def test_a_password_reaches_nothing_that_is_kept(self):
        for text in ("<T><Password>hush4711</Password></T>", "<T><Path>ftp://rq:hush4711@nas/x</Path></T>"):
            status, answer = self.engine.ask("POST", "/tasks", {"type": "mc", "text": text})
            self.assertEqual((status, answer["error"]["field"]), (400, "text"))
            self.assertIn("line 1", answer["error"]["message"])
            self.assertNotIn("hush4711", json.dumps(answer))
        self.assertEqual(self.engine.ask("POST", "/tasks", {"type": "mc", "text": "<T><Path>ftp://rq@nas/x</Path></T>"})[0], 201)
        for folder, _, names in os.walk(self.engine.data):
            for name in names:
                with open(os.path.join(folder, name), "rb") as file:
                    self.assertNotIn(b"hush4711", file.read(), name)


class Secrets(AttackCase):
    KIND = EngineOfOpenUmask

    def test_what_holds_secrets_is_its_users_alone(self):
        film = peer.sparse_file(os.path.join(stage.new_folder(), "film.bin"), 20_000_000_000)
        task = self.engine.ask("POST", "/tasks", {"type": "mc", "text": peer.md5_text("t", film)})[1]["id"]
        full = self.engine.wait_for_task(task, lambda one: one["state"] == "running")
        seen = []
        for folder, folders, names in os.walk(self.engine.data):
            for name in names + folders:
                path = os.path.join(folder, name)
                if folder.startswith(os.path.join(self.engine.data, "logs")) and not name.endswith(".out"):
                    continue  # the folder is private
                if name == "engine.toml":
                    continue  # not the engine's
                seen.append(name.split("_")[0])
                self.assertEqual(os.stat(path).st_mode & 0o77, 0, path)
        self.assertTrue({"store.db", "store.db-wal", "engine.token", "engine.json", "params", "t1a1"} <= set(seen), seen)
        pid = full["attempt_list"][0]["pid"]
        with open("/proc/%d/cmdline" % pid, "rb") as file:  # this one everybody may read
            self.assertNotIn(self.engine.token.encode(), file.read())
        with open("/proc/%d/environ" % pid, "rb") as file:
            self.assertIn(self.engine.token.encode(), file.read())
        self.assertEqual(os.stat("/proc/%d/environ" % pid).st_mode & 0o77, 0)
        self.engine.ask("POST", "/tasks/%s/cancel" % task)
        self.engine.wait_for_task(task, lambda one: one["state"] == "cancelled")


class Refusals(unittest.TestCase):
    """Data folders on which no engine starts."""

    def setUp(self):
        self.data = os.path.join(stage.new_folder(), "data")
        os.mkdir(self.data, 0o700)
        self.token = os.path.join(self.data, "engine.token")

    def write_token(self, mode=0o600):
        with open(self.token, "w", encoding="ascii") as file:
            file.write("5" * 64 + "\n")
        os.chmod(self.token, mode)

    def refusal(self, before=()):
        done = subprocess.run(list(before) + peer.program(stage.folder, "rqengine") +
                              ["--data", self.data, "--port", "0", "--http-port", "0"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30, check=False)
        self.assertEqual(done.returncode, 1, done)
        self.assertFalse(os.path.exists(os.path.join(self.data, "engine.json")))
        return done.stderr.decode()

    def test_a_folder_that_others_may_enter(self):
        os.chmod(self.data, 0o755)
        self.assertRegex(self.refusal(), r"can be used by other users \(its mode is 0755\).*chmod 700 '.*data'.*--data")

    def test_a_token_that_others_may_read(self):
        self.write_token(0o640)
        self.assertRegex(self.refusal(), r"engine\.token can be used by other users.*chmod 600 '.*engine\.token'")
        with open(self.token, encoding="ascii") as file:
            self.assertEqual(file.read(), "5" * 64 + "\n")

    def test_a_link_in_the_tokens_place(self):
        self.write_token()
        os.rename(self.token, self.token + ".far")
        os.symlink(self.token + ".far", self.token)
        self.assertIn("is a link", self.refusal())
        os.unlink(self.token)
        os.symlink("/nowhere", self.token)
        self.assertIn("is a link", self.refusal())

    def test_no_file_in_the_tokens_place(self):
        os.mkfifo(self.token, 0o600)
        self.assertIn("no regular file", self.refusal())

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "only root gives files away")
    def test_what_belongs_to_somebody_else(self):
        self.write_token()
        os.chown(self.token, 65534, -1)
        self.assertRegex(self.refusal(), r"belongs to another user \(number 65534.*chown 0 ")
        os.unlink(self.token)
        os.chown(self.data, 65534, -1)
        self.assertRegex(self.refusal(), r"belongs to another user")

    def test_too_few_open_files(self):
        self.assertRegex(self.refusal(["sh", "-c", 'ulimit -n 60; exec "$@"', "sh"]), r"only 60 files open.*ulimit -n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
