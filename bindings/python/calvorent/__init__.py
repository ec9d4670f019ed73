"""Calvorent client for Python programs: holds a seat of a licensed product while the
program runs.

    from calvorent import Session
    with Session(["http://license-server:8848"], "my-product") as s:
        ...  # the seat is held; heartbeats run on the library's own thread

The session checks in when the `with` block ends, when `close()` is called, or at the
latest when the interpreter exits. Built on the native library libcalvorent-client
through ctypes; the library is looked for in CALVORENT_CLIENT_LIBRARY (a file path),
beside this package, then on the system's library path.
"""
import ctypes
import ctypes.util
import os
import sys
import threading
import weakref

__all__ = ["Session", "CalvorentError", "STATES", "EVENTS", "STATUSES"]

STATUSES = ("ok", "invalid_argument", "bad_url", "unknown_product", "no_seats", "expired",
            "unauthorized", "protocol", "too_large", "timeout", "unreachable", "not_verified",
            "state", "buffer_too_small", "internal")
STATES = ("idle", "pending", "granted", "lost", "denied")
EVENTS = ("granted", "lost", "regained", "server_changed", "denied")


class CalvorentError(Exception):
    """A failed call: `status` is the name of the status ("no_seats", ...), `code` its
    number, the message the library's text."""

    def __init__(self, code, message):
        self.code = code
        self.status = STATUSES[code] if 0 <= code < len(STATUSES) else "unknown"
        super().__init__("%s: %s" % (self.status, message))
        self.message = message


_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)


def _candidates():
    env = os.environ.get("CALVORENT_CLIENT_LIBRARY")
    if env:
        yield env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["calvorent-client.dll"] if sys.platform == "win32" else [
        "libcalvorent-client.dylib" if sys.platform == "darwin" else "libcalvorent-client.so.1",
        "libcalvorent-client.so"]
    for name in names:
        yield os.path.join(here, name)
    found = ctypes.util.find_library("calvorent-client")
    if found:
        yield found
    yield names[0]


def _load():
    last = None
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            last = e
    else:
        raise OSError("cannot load the Calvorent client library: %s" % last)
    vp, cp, i64 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64
    sig = {
        "calvorent_last_error": (cp, []),
        "calvorent_version": (cp, []),
        "calvorent_options_new": (ctypes.c_int, [ctypes.POINTER(vp)]),
        "calvorent_options_free": (None, [vp]),
        "calvorent_options_add_server": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_product": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_user": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_machine_id": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_vendor_key_pem": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_vendor_key_file": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_ca_file": (ctypes.c_int, [vp, cp]),
        "calvorent_options_set_connect_timeout_ms": (ctypes.c_int, [vp, i64]),
        "calvorent_options_set_request_timeout_ms": (ctypes.c_int, [vp, i64]),
        "calvorent_options_set_offline_grace_ms": (ctypes.c_int, [vp, i64]),
        "calvorent_options_set_retry_ms": (ctypes.c_int, [vp, i64, i64]),
        "calvorent_session_new": (ctypes.c_int, [vp, _CALLBACK, vp, ctypes.POINTER(vp)]),
        "calvorent_session_close": (ctypes.c_int, [vp]),
        "calvorent_checkout": (ctypes.c_int, [vp, i64]),
        "calvorent_checkout_async": (ctypes.c_int, [vp, i64]),
        "calvorent_checkin": (ctypes.c_int, [vp]),
        "calvorent_session_state": (ctypes.c_int, [vp, ctypes.POINTER(ctypes.c_int)]),
        "calvorent_session_reason": (ctypes.c_int, [vp, ctypes.POINTER(ctypes.c_int)]),
        "calvorent_session_expiry_ms": (ctypes.c_int, [vp, ctypes.POINTER(i64)]),
    }
    for name in ("lease_id", "lease_type", "server"):
        sig["calvorent_session_" + name] = (
            ctypes.c_int, [vp, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)])
    for name, (res, args) in sig.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


_lib = None
_lib_lock = threading.Lock()


def _library():
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _load()
        return _lib


def _check(lib, code):
    if code != 0:
        raise CalvorentError(code, lib.calvorent_last_error().decode("utf-8", "replace"))


def _ms(seconds):
    return int(round(seconds * 1000))


def _close(lib, handle, keep):
    # Runs once: from close(), or when the session is collected or the interpreter exits.
    code = lib.calvorent_session_close(handle)
    keep.clear()
    return code


def version():
    """The native library's version."""
    return _library().calvorent_version().decode()


class Session:
    """One lease of `product` from the first of `servers` that grants it.

    on_event(event, status) is called on the library's thread with the event's name
    ("granted", "lost", "regained", "server_changed", "denied") and the status name
    ("ok" or the cause). Times are in seconds. `offline_grace` None keeps the lease's
    own time to live, 0 gives none. `retry` is (first wait, largest wait)."""

    def __init__(self, servers, product, *, user=None, machine_id=None, vendor_key_pem=None,
                 vendor_key_file=None, ca_file=None, connect_timeout=None, request_timeout=None,
                 offline_grace=None, retry=None, on_event=None, checkout_timeout=30.0):
        if isinstance(servers, str):
            servers = [servers]
        lib = _library()
        self._lib = lib
        self._checkout_timeout = checkout_timeout
        opts = ctypes.c_void_p()
        _check(lib, lib.calvorent_options_new(ctypes.byref(opts)))
        try:
            for url in servers:
                _check(lib, lib.calvorent_options_add_server(opts, url.encode()))
            _check(lib, lib.calvorent_options_set_product(opts, product.encode()))
            for setter, value in (("user", user), ("machine_id", machine_id),
                                  ("vendor_key_pem", vendor_key_pem),
                                  ("vendor_key_file", vendor_key_file), ("ca_file", ca_file)):
                if value is not None:
                    _check(lib, getattr(lib, "calvorent_options_set_" + setter)(opts, os.fsencode(value)
                                                                                if setter.endswith("file")
                                                                                else value.encode()))
            if connect_timeout is not None:
                _check(lib, lib.calvorent_options_set_connect_timeout_ms(opts, _ms(connect_timeout)))
            if request_timeout is not None:
                _check(lib, lib.calvorent_options_set_request_timeout_ms(opts, _ms(request_timeout)))
            if offline_grace is not None:
                _check(lib, lib.calvorent_options_set_offline_grace_ms(opts, _ms(offline_grace)))
            if retry is not None:
                _check(lib, lib.calvorent_options_set_retry_ms(opts, _ms(retry[0]), _ms(retry[1])))

            def trampoline(_session, event, status, _user):
                if on_event is not None:
                    on_event(EVENTS[event] if 0 <= event < len(EVENTS) else str(event),
                             STATUSES[status] if 0 <= status < len(STATUSES) else str(status))

            # The callback object must outlive the native session: the finalizer holds it.
            self._keep = [_CALLBACK(trampoline)]
            handle = ctypes.c_void_p()
            _check(lib, lib.calvorent_session_new(opts, self._keep[0], None, ctypes.byref(handle)))
        finally:
            lib.calvorent_options_free(opts)
        self._handle = handle
        self._finalizer = weakref.finalize(self, _close, lib, handle, self._keep)

    def checkout(self, timeout=None):
        """Checks out, waiting at most `timeout` seconds; raises CalvorentError if refused."""
        t = self._checkout_timeout if timeout is None else timeout
        _check(self._lib, self._lib.calvorent_checkout(self._handle, _ms(t)))

    def checkout_async(self, timeout=None):
        """Starts a checkout; on_event reports "granted" or "denied"."""
        t = self._checkout_timeout if timeout is None else timeout
        _check(self._lib, self._lib.calvorent_checkout_async(self._handle, _ms(t)))

    def checkin(self):
        """Gives the lease back; the session can check out again."""
        _check(self._lib, self._lib.calvorent_checkin(self._handle))

    def close(self):
        """Checks in and releases the session; later calls do nothing."""
        if self._finalizer.alive:
            code = self._finalizer()
            if code:
                raise CalvorentError(code, self._lib.calvorent_last_error().decode("utf-8", "replace"))

    def __enter__(self):
        self.checkout()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _text(self, name):
        fn = getattr(self._lib, "calvorent_session_" + name)
        needed = ctypes.c_size_t(0)
        buf = ctypes.create_string_buffer(256)
        code = fn(self._handle, buf, len(buf), ctypes.byref(needed))
        if code == STATUSES.index("buffer_too_small"):
            buf = ctypes.create_string_buffer(needed.value)
            code = fn(self._handle, buf, len(buf), ctypes.byref(needed))
        _check(self._lib, code)
        return buf.value.decode("utf-8", "replace")

    @property
    def state(self):
        """"idle", "pending", "granted", "lost" or "denied"."""
        v = ctypes.c_int()
        _check(self._lib, self._lib.calvorent_session_state(self._handle, ctypes.byref(v)))
        return STATES[v.value]

    @property
    def reason(self):
        """(status name, text) of what ended the last checkout or lost the lease."""
        v = ctypes.c_int()
        _check(self._lib, self._lib.calvorent_session_reason(self._handle, ctypes.byref(v)))
        text = self._lib.calvorent_last_error().decode("utf-8", "replace") if v.value else ""
        return STATUSES[v.value], text

    @property
    def expiry(self):
        """Seconds since 1970 until which the grant holds without another heartbeat;
        None without a grant."""
        v = ctypes.c_int64()
        _check(self._lib, self._lib.calvorent_session_expiry_ms(self._handle, ctypes.byref(v)))
        return v.value / 1000.0 if v.value else None

    @property
    def lease_id(self):
        return self._text("lease_id")

    @property
    def lease_type(self):
        return self._text("lease_type")

    @property
    def server(self):
        return self._text("server")
