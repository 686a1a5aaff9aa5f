// Tarnwick web remote: the page's end of the sealed link (the desktop's end
// is web_remote_seal.cpp). Each side sends a random nonce in the clear; the
// key is made from the code and both nonces, so the code never leaves the
// phone. Every later message is a nacl.secretbox whose nonce is the
// direction and a counter each side keeps: a replayed, lost or reordered
// message does not open.
'use strict';
(function (root) {
  const DOMAIN = 'tarnwick web remote key 1';
  const FROM_PAGE = 1;
  const FROM_DESKTOP = 2;
  const NONCE_BYTES = 32;

  function concat(parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function toBase64Url(bytes) {
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function fromBase64Url(text) {
    if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
    try {
      const raw = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
      return Uint8Array.from(raw, (c) => c.charCodeAt(0));
    } catch (e) {
      return null;
    }
  }

  function helloText(nonce) {
    return 'h ' + toBase64Url(nonce);
  }

  function parseHello(text) {
    if (typeof text !== 'string' || !text.startsWith('h ')) return null;
    const nonce = fromBase64Url(text.slice(2));
    return nonce && nonce.length >= 24 && nonce.length <= 64 ? nonce : null;
  }

  function deriveKey(nacl, code, pageNonce, desktopNonce) {
    const utf8 = new TextEncoder();
    return nacl.hash(concat([utf8.encode(DOMAIN), utf8.encode(code), pageNonce, desktopNonce])).slice(0, 32);
  }

  // Direction byte, 15 zero bytes, the counter as 8 bytes big-endian.
  function boxNonce(direction, counter) {
    const nonce = new Uint8Array(24);
    nonce[0] = direction;
    let c = counter;
    for (let i = 23; i >= 16; i--) {
      nonce[i] = c % 256;
      c = Math.floor(c / 256);
    }
    return nonce;
  }

  class Link {
    constructor(nacl, key) {
      this.nacl = nacl;
      this.key = key;
      this.sent = 0;
      this.heard = 0;
    }
    seal(text) {
      return this.nacl.secretbox(new TextEncoder().encode(text), boxNonce(FROM_PAGE, this.sent++), this.key);
    }
    // The desktop's next message as text, or null when it does not open.
    open(bytes) {
      const plain = this.nacl.secretbox.open(bytes, boxNonce(FROM_DESKTOP, this.heard), this.key);
      if (!plain) return null;
      this.heard++;
      try {
        return new TextDecoder('utf-8', { fatal: true }).decode(plain);
      } catch (e) {
        return null;
      }
    }
  }

  function newNonce() {
    return root.crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  }

  root.TarnwickSeal = { FROM_PAGE, FROM_DESKTOP, PROOF: 'hello', concat, toBase64Url, fromBase64Url, helloText,
                        parseHello, deriveKey, boxNonce, Link, newNonce };
})(globalThis);
