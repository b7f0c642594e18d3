// Package dvzelserver makes session tokens and legacy parameters for a
// DvZelBroker page on the web application's server, with Go's standard
// library only.
//
// A session token is P "." S: P the base64url (unpadded) compact JSON payload
// {"exp","origin","sid","ts"} (members in that order, non-ASCII kept as
// UTF-8), S the base64url RSASSA-PKCS1-v1_5 SHA-256 signature over the text
// of P. A legacy parameter is base64 of the UTF-8 text whose whole 16-byte
// blocks are each AES-128-encrypted on their own, the tail of 0 to 15 bytes
// left as it is.
//
// Every function returns an *Error that says what is wrong with its input.
package dvzelserver

import (
	"crypto"
	"crypto/aes"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/x509"
	"encoding/base64"
	"encoding/hex"
	"encoding/pem"
	"fmt"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

// DefaultLifetime is how long a token lives unless the caller says otherwise.
const DefaultLifetime = 5 * time.Minute

// MaxParamBytes is what a legacy parameter holds: the broker decrypts it into
// 260 bytes that keep a terminator.
const MaxParamBytes = 259

// Error is the one error type of this package: bad input, named.
type Error struct{ Reason string }

func (e *Error) Error() string { return e.Reason }

func fail(format string, args ...any) error { return &Error{Reason: fmt.Sprintf(format, args...)} }

// Claims are what a token says. Ts and Exp are milliseconds since 1970; a
// zero Ts means now, a zero Exp DefaultLifetime after Ts.
type Claims struct {
	Sid    string
	Origin string
	Ts     int64
	Exp    int64
}

// quote writes s as a JSON string the way the broker's own tools do: only
// '"', '\\' and control characters are escaped (\b \f \n \r \t, else \u00xx).
// encoding/json would also escape <, >, & and U+2028/U+2029.
func quote(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for _, r := range s {
		switch r {
		case '"':
			b.WriteString(`\"`)
		case '\\':
			b.WriteString(`\\`)
		case '\b':
			b.WriteString(`\b`)
		case '\f':
			b.WriteString(`\f`)
		case '\n':
			b.WriteString(`\n`)
		case '\r':
			b.WriteString(`\r`)
		case '\t':
			b.WriteString(`\t`)
		default:
			if r < 0x20 {
				fmt.Fprintf(&b, `\u%04x`, r)
			} else {
				b.WriteRune(r)
			}
		}
	}
	b.WriteByte('"')
	return b.String()
}

func requireText(name, value string) error {
	if value == "" {
		return fail("%s must be a non-empty string", name)
	}
	if !utf8.ValidString(value) {
		return fail("%s must be UTF-8 text", name)
	}
	return nil
}

// TokenPayload is the payload text, byte for byte as the broker's own tools
// write it.
func TokenPayload(c Claims) (string, error) {
	if err := requireText("sid", c.Sid); err != nil {
		return "", err
	}
	if err := requireText("origin", c.Origin); err != nil {
		return "", err
	}
	if c.Ts < 0 || c.Exp < 0 {
		return "", fail("ts and exp must be milliseconds since 1970")
	}
	if c.Exp <= c.Ts {
		return "", fail("exp must be after ts")
	}
	return `{"exp":` + strconv.FormatInt(c.Exp, 10) + `,"origin":` + quote(c.Origin) + `,"sid":` + quote(c.Sid) +
		`,"ts":` + strconv.FormatInt(c.Ts, 10) + `}`, nil
}

// ParseSigningKey reads an RSA private key from PEM (PKCS #8 or PKCS #1).
func ParseSigningKey(pemText []byte) (*rsa.PrivateKey, error) {
	block, _ := pem.Decode(pemText)
	if block == nil {
		return nil, fail("not a PEM private key")
	}
	if key, err := x509.ParsePKCS1PrivateKey(block.Bytes); err == nil {
		return key, nil
	}
	parsed, err := x509.ParsePKCS8PrivateKey(block.Bytes)
	if err != nil {
		return nil, fail("not a PEM private key: %v", err)
	}
	key, ok := parsed.(*rsa.PrivateKey)
	if !ok {
		return nil, fail("the signing key must be an RSA key")
	}
	return key, nil
}

// SignSessionToken signs a token for c.Sid bound to the page origin c.Origin.
func SignSessionToken(key *rsa.PrivateKey, c Claims) (string, error) {
	if key == nil {
		return "", fail("no signing key")
	}
	if c.Ts == 0 {
		c.Ts = time.Now().UnixMilli()
	}
	if c.Exp == 0 {
		c.Exp = c.Ts + DefaultLifetime.Milliseconds()
	}
	payload, err := TokenPayload(c)
	if err != nil {
		return "", err
	}
	signedPart := base64.RawURLEncoding.EncodeToString([]byte(payload))
	digest := sha256.Sum256([]byte(signedPart))
	signature, err := rsa.SignPKCS1v15(rand.Reader, key, crypto.SHA256, digest[:])
	if err != nil {
		return "", fail("signing failed: %v", err)
	}
	return signedPart + "." + base64.RawURLEncoding.EncodeToString(signature), nil
}

// ParseParamKey reads the 16-byte key of a key file's text: 32 hex digits,
// white space around them allowed.
func ParseParamKey(text string) ([]byte, error) {
	digits := strings.TrimSpace(text)
	key, err := hex.DecodeString(digits)
	if len(digits) != 32 || err != nil {
		return nil, fail("a parameter key is 32 hex digits")
	}
	return key, nil
}

// EncryptLegacyParam returns text as an encrypted legacy parameter.
func EncryptLegacyParam(key []byte, text string) (string, error) {
	if len(key) != 16 {
		return "", fail("a parameter key is 16 bytes")
	}
	if !utf8.ValidString(text) {
		return "", fail("text must be UTF-8 text")
	}
	if strings.IndexByte(text, 0) >= 0 {
		return "", fail("text must not hold a NUL: the broker would end it there")
	}
	if len(text) > MaxParamBytes {
		return "", fail("text is %d bytes; a legacy parameter holds at most %d", len(text), MaxParamBytes)
	}
	block, err := aes.NewCipher(key)
	if err != nil {
		return "", fail("%v", err)
	}
	run := []byte(text)
	for at := 0; at+16 <= len(run); at += 16 {
		block.Encrypt(run[at:at+16], run[at:at+16])
	}
	return base64.StdEncoding.EncodeToString(run), nil
}
