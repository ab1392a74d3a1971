"""What the MQTT tests share: a real mosquitto on 127.0.0.1 with a generated
configuration (a plain listener for anyone, a TLS listener with a password
file and certificates made for the test with openssl), a subscriber that
records everything it gets (paho, with a session the broker keeps, so that it
misses nothing while it is away), a client that sends commands (MQTT 5,
response topic and correlation data) and a [mqtt] table for the collector."""
import json
import os
import pwd
import shutil
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from harness import free_port, listening, processes, toml_string, wait_until

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
PASSWORD = "s3cret-of-the-tests-%d" % os.getpid()


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(d, name):
    """A CA of its own in d: NAME.key, NAME.crt."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-keyout", name + ".key", "-out", name + ".crt", "-subj", "/CN=tarvik test %s" % name, cwd=d)
    return os.path.join(d, name + ".crt")


class Certificates:
    """The broker's certificate (for 127.0.0.1 and localhost) signed by a CA
    made here, and another CA that signed nothing of the broker's."""

    def __init__(self, work):
        d = self.dir = os.path.join(work, "certs")
        os.makedirs(d, exist_ok=True)
        self.ca = make_ca(d, "ca")
        self.wrong_ca = make_ca(d, "other-ca")
        with open(os.path.join(d, "san.cnf"), "w") as f:
            f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
                "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-out", "server.crt", "-extfile", "san.cnf", cwd=d)
        self.cert = os.path.join(d, "server.crt")
        self.key = os.path.join(d, "server.key")


class Broker:
    """mosquitto with a plain listener (anonymous) and a TLS listener (users
    from a password file), persistence on, so that a stop and a start keep
    the subscribers' sessions and retained messages as a real broker does."""

    def __init__(self, work, users=None):
        self.work = os.path.join(work, "broker")
        os.makedirs(self.work, exist_ok=True)
        self.certs = Certificates(self.work)
        self.port, self.tls_port = free_port(), free_port()
        self.passwords = os.path.join(self.work, "passwords")
        users = users or {"site": PASSWORD}
        for i, (user, password) in enumerate(users.items()):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [self.passwords, user, password],
                           check=True, capture_output=True, timeout=30)
        os.chmod(self.passwords, 0o600)
        self.log_path = os.path.join(self.work, "mosquitto.log")
        self.config = os.path.join(self.work, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "per_listener_settings true",
                "persistence true",
                "persistence_location %s/" % self.work,
                "max_queued_messages 0",
                "user %s" % pwd.getpwuid(os.getuid()).pw_name,
                "log_dest file %s" % self.log_path,
                "log_type error", "log_type warning", "log_type notice", "log_type information",
                "connection_messages true",
                "listener %d 127.0.0.1" % self.port,
                "allow_anonymous true",
                "listener %d 127.0.0.1" % self.tls_port,
                "cafile %s" % self.certs.ca,
                "certfile %s" % self.certs.cert,
                "keyfile %s" % self.certs.key,
                "password_file %s" % self.passwords,
                "allow_anonymous false",
            ]) + "\n")
        self.proc = None
        self.start()

    def start(self):
        self.out = open(os.path.join(self.work, "mosquitto.out"), "a")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        wait_until(lambda: self.proc.poll() is not None or (listening(self.port) and listening(self.tls_port)), 30,
                   "mosquitto to listen")
        if self.proc.poll() is not None:
            raise RuntimeError("mosquitto did not start: " + self.log())

    def stop(self):
        """SIGTERM, as a service manager stops it (it saves its sessions)."""
        if self.proc:
            processes.stop(self.proc)
            self.proc = None
            self.out.close()

    def log(self):
        text = ""
        for p in (self.log_path, self.out.name):
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    text += f.read()
        return text

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    @property
    def tls_url(self):
        return "mqtts://127.0.0.1:%d" % self.tls_port


def mqtt_table(broker_url, base, **keys):
    out = "[mqtt]\nbroker = %s\nbase_topic = %s\n" % (toml_string(broker_url), toml_string(base))
    for k, v in keys.items():
        out += "%s = %s\n" % (k, json.dumps(v))
    return out


def password_file(work, name="mqtt-password", password=PASSWORD, mode=0o600):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(password + "\n")
    os.chmod(path, mode)
    return path


class Message:
    def __init__(self, m):
        self.topic = m.topic
        self.raw = m.payload
        self.retain = bool(m.retain)
        self.dup = bool(m.dup)
        self.at = time.time()
        props = getattr(m, "properties", None)
        self.correlation = getattr(props, "CorrelationData", None) if props else None
        try:
            self.body = json.loads(m.payload)
        except ValueError:
            self.body = None


class Subscriber:
    """Records every message on `topic`. A session the broker keeps (clean
    session off, QoS 1) gets what was published while it was away, the broker
    stopped and started again included."""

    def __init__(self, port, topic, client_id, keep_session=True):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.topic = topic
        self.c = mqtt.Client(client_id=client_id, clean_session=not keep_session, protocol=mqtt.MQTTv311)
        self.c.on_connect = self._on_connect
        self.c.on_subscribe = lambda c, u, mid, granted: self.subscribed.set()
        self.c.on_message = self._on_message
        self.c.reconnect_delay_set(0.2, 1)
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        if not self.subscribed.wait(30):
            raise AssertionError("the subscriber did not get its subscription")

    def _on_connect(self, c, userdata, flags, rc):
        if rc == 0:
            c.subscribe(self.topic, qos=1)

    def _on_message(self, c, userdata, m):
        with self.lock:
            self.messages.append(Message(m))

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()

    def on(self, suffix):
        """The messages whose topic ends with `suffix`."""
        with self.lock:
            return [m for m in self.messages if m.topic.endswith(suffix)]

    def under(self, prefix):
        with self.lock:
            return [m for m in self.messages if m.topic.startswith(prefix)]


def retained(port, topic, seconds=10):
    """The retained messages on `topic` (a filter) as a new subscriber sees them at once."""
    got, done = {}, threading.Event()
    c = mqtt.Client(client_id="retained-%d-%d" % (os.getpid(), time.monotonic_ns()), clean_session=True,
                    protocol=mqtt.MQTTv311)

    def on_message(cl, u, m):
        if m.retain:
            got[m.topic] = json.loads(m.payload)

    c.on_message = on_message
    c.on_subscribe = lambda cl, u, mid, granted: done.set()
    c.connect("127.0.0.1", port, keepalive=30)
    c.loop_start()
    c.subscribe(topic, qos=1)
    done.wait(seconds)
    # The broker sends the retained messages right after its SUBACK, ahead of
    # the PUBACK of anything published after it: that PUBACK has them all in.
    ping = threading.Event()
    c.on_publish = lambda cl, u, mid: ping.set()
    c.publish("tarvik-tests/ping", b"", qos=1)
    ping.wait(seconds)
    c.loop_stop()
    c.disconnect()
    return got


class Commander:
    """An MQTT 5 client that sends commands and collects replies."""

    def __init__(self, port, client_id, replies="replies/#"):
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.got = []
        self.lock = threading.Lock()
        ready = threading.Event()
        self.c.on_message = lambda c, u, m: self._add(Message(m))
        self.c.on_subscribe = lambda c, u, mid, codes, props: ready.set()
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        self.c.subscribe(replies, qos=1)
        if not ready.wait(30):
            raise AssertionError("the commander did not get its subscription")

    def _add(self, m):
        with self.lock:
            self.got.append(m)

    def subscribe(self, topic):
        ready = threading.Event()
        self.c.on_subscribe = lambda c, u, mid, codes, props: ready.set()
        self.c.subscribe(topic, qos=1)
        assert ready.wait(30)

    def send(self, topic, payload, response_topic=None, correlation=None):
        props = Properties(PacketTypes.PUBLISH)
        if response_topic:
            props.ResponseTopic = response_topic
        if correlation is not None:
            props.CorrelationData = correlation
        data = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        info = self.c.publish(topic, data, qos=1, properties=props)
        info.wait_for_publish(30)

    def replies_on(self, topic, correlation=None):
        with self.lock:
            return [m for m in self.got if m.topic == topic and (correlation is None or m.correlation == correlation)]

    def reply(self, topic, correlation=None, count=1, seconds=60):
        """Waits for `count` replies on `topic` (with that correlation data) and returns them."""
        return wait_until(lambda: len(self.replies_on(topic, correlation)) >= count and self.replies_on(topic, correlation),
                          seconds, "%d replies on %s" % (count, topic))

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def outbox(c):
    """What the collector still has to publish: (row id, topic, payload)."""
    return c.db("SELECT id, topic, payload FROM mqtt_outbox ORDER BY id")


def ids_in_outbox(c):
    """The journal ids the messages in the outbox carry, by kind: events, file."""
    out = {"events": set(), "file": set()}
    for _, topic, payload in outbox(c):
        kind = topic.rsplit("/", 1)[1]
        if kind in out:
            out[kind].add(json.loads(payload)["id"])
    return out
