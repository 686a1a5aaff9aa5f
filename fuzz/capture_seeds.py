#!/usr/bin/env python3
"""Seeds the fuzz corpora from real traffic: runs our own servers and
clients (the test programs of a normal build) under strace, keeps every
buffer read from or written to a socket or pipe, and files each payload
under the parser that reads it.

    fuzz/capture_seeds.py BUILD_DIR [TARGET...]    (writes fuzz/corpus/<target>/)

With targets named, only their corpora are written.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'build')
ONLY = set(sys.argv[2:])
MAX_PER_TARGET = 40
MAX_SEED = 8192

# Test programs that speak each protocol for real, with the test functions
# that carry the most varied traffic (all of them when empty).
RUNS = [
    ('tst_server_service', []),
    ('tst_file_server', ['errorReplies', 'download', 'mkdirAndRename', 'commandExitCodes',
                         'uploadStoresExactlyTheAnnouncedBytes', 'listingOfRoot',
                         'malformedRequestsEndWithoutReply', 'listingSkipsSystemEntriesAndLinks']),
    ('tst_file_client', []),
    ('tst_discovery_service', []),
    ('tst_server_discovery', []),
    ('tst_audio_stream_server', []),
    ('tst_sound_service', []),
    ('tst_update_service', []),
    ('tst_web_remote_server', ['pageIsServedAndNothingElse', 'otherSitesPagesAreRefused',
                               'malformedMessagesInjectNothing', 'gesturesReachTheController',
                               'typedTextBecomesKeys', 'requestHeadsInPiecesAndFolded',
                               'framesBehindTheUpgradeHeadAreRead']),
]

CALL = re.compile(rb'^\d+\s+(read|write|recvfrom|sendto|recvmsg|sendmsg|readv|writev)\((\d+), (.*) = (\d+)')
STRING = re.compile(rb'"((?:\\x[0-9a-f]{2})*)"')
# Datagrams: the payload, not the address (which -xx escapes too).
IOV = re.compile(rb'iov_base="((?:\\x[0-9a-f]{2})*)"')

HTTP_REQUEST = re.compile(rb'^[A-Z]+ \S+ HTTP/1\.')
PAGE_MESSAGE = re.compile(rb'^[a-z] ')

WORDS = (b'TWLIST\n', b'TWGET\n', b'TWSEND\n', b'TWMKDIR\n', b'TWRENAME\n', b'TWCMD\n')


def client_texts(p):
    """The text messages in a run of masked (client) WebSocket frames."""
    texts = []
    while len(p) >= 6 and p[1] & 0x80:
        length, at = p[1] & 0x7F, 2
        if length == 126:
            length, at = int.from_bytes(p[2:4], 'big'), 4
        elif length == 127:
            length, at = int.from_bytes(p[2:10], 'big'), 10
        mask, at = p[at:at + 4], at + 4
        if len(mask) < 4 or len(p) < at + length:
            break
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(p[at:at + length]))
        if p[0] & 0x0F == 0x1:
            texts.append(payload)
        p = p[at + length:]
    return texts


def classify(p):
    out = []
    if HTTP_REQUEST.match(p):
        out.append(('http_head', p))
    for text in client_texts(p):
        if PAGE_MESSAGE.match(text):
            out.append(('web_remote_message', text))
    if p.startswith(b'{"t":'):
        out.append(('input_datagram', p))
    if p.startswith((b'TW_HELLO', b'TW_BYE')):
        out.append(('control_message', p))
    if p.startswith(b'TW_SERVER:') or p == b'TW_DISCOVER':
        out.append(('discovery_reply', p))
    if p.startswith(WORDS):
        out.append(('file_request', p))
    if p.startswith((b'OK:', b'ERR:', b'TW_START:')):
        out.append(('client_reply', p))
    if p.startswith(b'TW_START:'):
        out.append(('stream_text', p[p.find(b'\n') + 1:]))
    if p.startswith((b'GET /', b'HTTP/1.1 200 OK\r\nContent-Type: audio')):
        out.append(('audio_request', p))
    if b'"urls"' in p or b'"version"' in p:
        body = p[p.find(b'\r\n\r\n') + 4:] if b'\r\n\r\n' in p else p
        if body.lstrip().startswith(b'{'):
            out.append(('update_manifest', body))
    return out


def main():
    seeds = {}
    env = dict(os.environ, QT_QPA_PLATFORM='offscreen')
    for program, functions in RUNS:
        path = os.path.join(BUILD, 'bin', program)
        if not os.path.exists(path):
            print(f'capture: {program} not built, skipped', file=sys.stderr)
            continue
        with tempfile.NamedTemporaryFile(suffix='.strace') as trace:
            subprocess.run(['strace', '-f', '-qq', '-xx', '-s', str(MAX_SEED), '-o', trace.name,
                            '-e', 'trace=read,write,recvfrom,sendto,recvmsg,sendmsg,readv,writev',
                            path] + functions, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
            for line in open(trace.name, 'rb'):
                m = CALL.match(line)
                if not m:
                    continue
                if b'MSG_PEEK' in m.group(3):
                    continue
                s = IOV.search(m.group(3)) or STRING.search(m.group(3))
                if not s or not s.group(1):
                    continue
                payload = bytes.fromhex(s.group(1).replace(b'\\x', b'').decode())
                payload = payload[:int(m.group(4))]
                for target, seed in classify(payload):
                    if seed and (not ONLY or target in ONLY):
                        seeds.setdefault(target, {})[hashlib.sha1(seed).hexdigest()[:16]] = seed
    for target, found in sorted(seeds.items()):
        folder = os.path.join(HERE, 'corpus', target)
        os.makedirs(folder, exist_ok=True)
        # The smallest first: they cover the most per byte.
        for name, seed in sorted(found.items(), key=lambda kv: (len(kv[1]), kv[0]))[:MAX_PER_TARGET]:
            with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
                f.write(seed)
        print(f'capture: {target}: {min(len(found), MAX_PER_TARGET)} of {len(found)} payloads')


if __name__ == '__main__':
    main()
