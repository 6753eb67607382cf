# What Python's e-mail package reads from each message of its own test corpus: one JSON object per
# file with the subject, the first sender's name and address, the plain text (else the HTML) of
# the body, and the file names of the parts (not those inside attached messages).
import email
import email.policy
import glob
import json
import os
import sys


def clean(s):
    # Undecodable bytes come back as lone surrogates, which JSON readers refuse.
    if s is None:
        return None
    return ''.join('\ufffd' if '\udc80' <= c <= '\udcff' else c for c in s)


def attempt(read):
    try:
        return read()
    except Exception as e:  # the package's own failure is a value to compare too
        return {'error': type(e).__name__}


def names(part):
    if part.get_content_maintype() == 'message' or not part.is_multipart():
        name = part.get_filename()
        return [] if name is None else [clean(name)]
    out = []
    for sub in part.iter_parts():
        out += names(sub)
    return out


def body(msg, kind):
    part = msg.get_body(preferencelist=(kind,))
    return None if part is None else clean(part.get_content())


def sender(msg):
    header = msg['from']
    if header is None or not header.addresses:
        return None
    a = header.addresses[0]
    return {'name': clean(a.display_name), 'addr': clean(a.addr_spec)}


for path in sorted(glob.glob(os.path.join(sys.argv[1], 'msg_*.txt'))):
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print(json.dumps({
        'file': os.path.basename(path),
        'subject': attempt(lambda: None if msg['subject'] is None else clean(str(msg['subject']))),
        'from': attempt(lambda: sender(msg)),
        'text': attempt(lambda: body(msg, 'plain')),
        'html': attempt(lambda: body(msg, 'html')),
        'names': attempt(lambda: names(msg)),
    }))
