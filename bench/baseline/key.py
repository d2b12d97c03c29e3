"""AuthBase in pure Python: the same steps as the native class, including the
serialisation of the generator and the clock that never moves it back."""
import hashlib
import threading
import time

from Crypto.Cipher import AES
from Crypto.Util.Padding import pad
from Crypto.Util.Padding import unpad

_lock = threading.Lock()
_owner = None


class _Serialised:
    """The generator's lock: waits for other threads, refuses the thread
    that already holds it."""

    def __enter__(self):
        global _owner
        me = threading.get_ident()
        if _owner == me:
            raise RuntimeError("id_() 不可重入：同一线程在生成标识期间（例如在替换的时钟中）再次调用了 id_() 或 id_config()")
        _lock.acquire()
        _owner = me

    def __exit__(self, *exc):
        global _owner
        _owner = None
        _lock.release()


_serialised = _Serialised()


class AuthBase:
    machine_id = 0
    datacenter_id = 0
    sequence = 0
    last_timestamp = -1

    @classmethod
    def id_config(cls, machine_id, datacenter_id):
        with _serialised:
            cls.machine_id = machine_id
            cls.datacenter_id = datacenter_id

    @classmethod
    def id_(cls):
        with _serialised:
            time_stamp = int(time.time() * 1000)
            last_timestamp = cls.last_timestamp
            if time_stamp != last_timestamp and time_stamp < last_timestamp:
                time_stamp = last_timestamp  # the clock went back: keep counting
            if time_stamp == last_timestamp:
                cls.sequence = (cls.sequence + 1) & 4095
                if cls.sequence == 0:
                    time_stamp = cls._wait_for_next_millisecond(cls.last_timestamp)
            else:
                cls.sequence = 0
            cls.last_timestamp = time_stamp
            return (time_stamp << 22) | (cls.datacenter_id << 17) | (cls.machine_id << 12) | cls.sequence

    @staticmethod
    def _wait_for_next_millisecond(last_timestamp):
        time_stamp = int(time.time() * 1000)
        while time_stamp <= last_timestamp:
            time_stamp = int(time.time() * 1000)
        return time_stamp

    @classmethod
    def auth_encode(cls, value, key):
        cryptor = AES.new(key.encode("utf-8"), AES.MODE_ECB)
        result = cryptor.encrypt(pad(value.encode("utf-8"), AES.block_size))
        return result

    @classmethod
    def auth_decode(cls, value, key):
        cryptor = AES.new(key.encode("utf-8"), AES.MODE_ECB)
        text = cryptor.decrypt(value)
        result = unpad(text, AES.block_size).decode()
        return result

    @classmethod
    def auth_union(cls, value):
        result = hashlib.sha512()
        result.update(value.encode(encoding="utf-8"))
        return result.hexdigest().upper()


class UnserialisedAuthBase(AuthBase):
    """The generator without the lock and without the clock rule: the
    smallest Python program that issues the same identifiers on one thread
    with a clock that never goes back."""

    @classmethod
    def id_(cls):
        time_stamp = int(time.time() * 1000)
        if time_stamp == cls.last_timestamp:
            cls.sequence = (cls.sequence + 1) & 4095
            if cls.sequence == 0:
                time_stamp = cls._wait_for_next_millisecond(cls.last_timestamp)
        else:
            cls.sequence = 0
        cls.last_timestamp = time_stamp
        return (time_stamp << 22) | (cls.datacenter_id << 17) | (cls.machine_id << 12) | cls.sequence
