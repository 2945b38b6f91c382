// Writes the oracle tables of the web address and text decoding tests from
// Node's own URL and TextDecoder: node make_oracle_cases.mjs > oracle_cases.json
const urls = [
  'http://example.com', 'HTTP://EXAMPLE.COM/A?B#C', 'https://example.com:443/x', 'http://example.com:80/',
  'http://example.com:8080/p', 'http://0x7f.1/', 'http://2130706433/', 'http://127.1/', 'http://0177.0.0.1/',
  'http://0x7f000001/', 'http://127.0.0.1./', 'http://1.2.3.4.5/', 'http://256.0.0.1/', 'http://0x100000000/',
  'http://[::1]/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[::ffff:1.2.3.4]/', 'http://[2001:db8::1:0:0:1]/',
  'http://[1:0:0:2::3:0]/', 'http://[::]/', 'http://[1::2::3]/', 'http://[::1/', 'http://[fe80::1%25eth0]/',
  'http://Bücher.de/', 'http://xn--bcher-kva.de/', 'http://例え.テスト/', 'http://ÉXAMPLE.com/',
  'http://a..b/', 'http://exa mple.com/', 'http://exa%mple.com/', 'http://ex%41mple.com/', 'http://a<b/',
  'http://', 'http:///x', 'http://user:pass@host/', 'http://us er@host/', 'http://@host/', 'http://user@/',
  'http://host:99999/', 'http://host:12a/', 'http://host:/', 'example.com', '/relative', '', '   ',
  ' \t http://trim.example/ \n', 'http://ex\tam\nple.com/', 'http://a/b c', 'http://a/{x}|`', 'http://a/?q=^ \'"',
  'http://a/#frag ment`', 'http://a/./b/../c/%2e%2E/d', 'http://a/b/./', 'http://a\\b\\c', 'mailto:x@y.z',
  'ftp://files.example/x', 'file:///tmp/x', 'data:text/plain,hi', 'javascript:alert(1)', 'HTTPS://A/%7e',
  'http://localhost/', 'http://printer.localhost./', 'http://%30x7f.1/', 'http://0x/', 'http://08/',
  'http://0.0.0.08/', 'http://a.b.c.0x1/',
];
const base = 'https://base.example/dir/page?x=1#top';
const relatives = ['/x', 'x', '../y', '../../../../z', '?q', '#frag', '//other.example/p', 'http:rel', 'https:abs',
  'mailto:a@b', ' /trimmed ', './a/./b/../c', '', '.', '..', 'http://[::1]:8080/', '\\\\back\\slash'];
const labels = ['utf-8', 'UTF8', ' latin1 ', 'iso-8859-1', 'ISO_8859-1', 'us-ascii', 'ascii', 'windows-1252',
  'cp1252', 'iso-8859-2', 'iso-8859-15', 'koi8-r', 'koi8-u', 'shift_jis', 'sjis', 'euc-jp', 'iso-2022-jp',
  'euc-kr', 'gbk', 'gb2312', 'gb18030', 'big5', 'utf-16', 'utf-16be', 'utf-16le', 'windows-1251', 'macintosh',
  'x-mac-cyrillic', 'ibm866', 'tis-620', 'iso-8859-8-i', 'unknown-label', 'utf-32',
  'latin2', 'l1', 'x-sjis'];
const parse = (s, b) => { try { return { ok: true, href: new URL(s, b).href }; } catch { return { ok: false }; } };
// Node decodes windows-1252 (and its labels, such as iso-8859-1) as Latin-1,
// unlike the Encoding Standard (0x80 is U+20AC there), and its TextDecoder
// does not let a byte-order mark choose the encoding; those cases are the
// tests' own.
const decodes = [
  ['utf-8', 'efbbbf41e282ac'], ['iso-8859-2', 'a1b1'], ['shift_jis', '82a0'], ['euc-jp', 'a4a2'],
  ['gbk', 'c4e3bac3'], ['big5', 'a4a4'], ['euc-kr', 'b0a1'], ['windows-1251', 'cff0e8'], ['utf-16le', '4100e900'],
  ['utf-16be', '004100e9'], ['macintosh', '8e'], ['ibm866', '80'],
  ['utf-8', 'c3'], ['utf-8', 'e282'], ['koi8-r', 'c1c2'],
];
const out = {
  urls: urls.map((s) => ({ input: s, ...parse(s) })),
  base,
  relatives: relatives.map((s) => ({ input: s, ...parse(s, base) })),
  labels: labels.map((l) => { try { return { label: l, encoding: new TextDecoder(l).encoding }; } catch { return { label: l, encoding: null }; } }),
  decodes: decodes.map(([label, hex]) => ({ label, hex, text: new TextDecoder(label).decode(Buffer.from(hex, 'hex')) })),
};
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
