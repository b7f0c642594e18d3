// The package against the shared vectors: every token and parameter made
// byte for byte, every refusal refused.
package dvzelserver

import (
	"encoding/base64"
	"encoding/json"
	"errors"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

type vectorFile struct {
	Keys struct {
		TokenSigningKey string `json:"tokenSigningKey"`
		ParamKey        string `json:"paramKey"`
	} `json:"keys"`
	Tokens []struct {
		Name, Sid, Origin, Token string
		Ts, Exp                  int64
	} `json:"tokens"`
	Params []struct {
		Name, Text, Encrypted string
	} `json:"params"`
	Refusals struct {
		Tokens []struct {
			Name, Sid, Origin string
			Ts, Exp           json.Number
		} `json:"tokens"`
		Params []struct{ Name, Text string } `json:"params"`
	} `json:"refusals"`
}

func load(t *testing.T) (vectorFile, []byte, []byte) {
	t.Helper()
	dir := filepath.Join("..", "vectors")
	var v vectorFile
	text, err := os.ReadFile(filepath.Join(dir, "vectors.json"))
	if err != nil {
		t.Fatal(err)
	}
	decoder := json.NewDecoder(strings.NewReader(string(text)))
	decoder.UseNumber()
	if err := decoder.Decode(&v); err != nil {
		t.Fatal(err)
	}
	signing, err := os.ReadFile(filepath.Join(dir, v.Keys.TokenSigningKey))
	if err != nil {
		t.Fatal(err)
	}
	param, err := os.ReadFile(filepath.Join(dir, v.Keys.ParamKey))
	if err != nil {
		t.Fatal(err)
	}
	return v, signing, param
}

func TestVectors(t *testing.T) {
	v, signingPem, paramText := load(t)
	key, err := ParseSigningKey(signingPem)
	if err != nil {
		t.Fatal(err)
	}
	paramKey, err := ParseParamKey(string(paramText))
	if err != nil {
		t.Fatal(err)
	}
	for _, c := range v.Tokens {
		got, err := SignSessionToken(key, Claims{Sid: c.Sid, Origin: c.Origin, Ts: c.Ts, Exp: c.Exp})
		if err != nil || got != c.Token {
			t.Errorf("token %q: %v\n got      %s\n expected %s", c.Name, err, got, c.Token)
		}
	}
	for _, c := range v.Params {
		got, err := EncryptLegacyParam(paramKey, c.Text)
		if err != nil || got != c.Encrypted {
			t.Errorf("parameter %q: %v: got %s, expected %s", c.Name, err, got, c.Encrypted)
		}
	}
	for _, c := range v.Refusals.Tokens {
		ts, tsErr := c.Ts.Int64()
		exp, expErr := c.Exp.Int64()
		if tsErr != nil || expErr != nil {
			continue // not a whole number: Go's int64 claims cannot even hold it
		}
		var refusal *Error
		if _, err := SignSessionToken(key, Claims{Sid: c.Sid, Origin: c.Origin, Ts: ts, Exp: exp}); !errors.As(err, &refusal) {
			t.Errorf("token %q not refused: %v", c.Name, err)
		}
	}
	for _, c := range v.Refusals.Params {
		var refusal *Error
		if _, err := EncryptLegacyParam(paramKey, c.Text); !errors.As(err, &refusal) {
			t.Errorf("parameter %q not refused: %v", c.Name, err)
		}
	}
	if _, err := SignSessionToken(key, Claims{Sid: "\xff", Origin: "https://a.test"}); err == nil {
		t.Error("invalid UTF-8 not refused")
	}
	if _, err := ParseSigningKey([]byte("not a key")); err == nil {
		t.Error("a key that is not PEM accepted")
	}
}

func TestDefaultLifetimeIsFiveMinutesFromNow(t *testing.T) {
	_, signingPem, _ := load(t)
	key, _ := ParseSigningKey(signingPem)
	before := time.Now().UnixMilli()
	token, err := SignSessionToken(key, Claims{Sid: "s", Origin: "https://a.test"})
	if err != nil {
		t.Fatal(err)
	}
	payloadText, _ := base64.RawURLEncoding.DecodeString(strings.SplitN(token, ".", 2)[0])
	var payload struct{ Ts, Exp int64 }
	if err := json.Unmarshal(payloadText, &payload); err != nil {
		t.Fatal(err)
	}
	if payload.Ts < before || payload.Exp-payload.Ts != 5*60*1000 {
		t.Errorf("ts %d exp %d", payload.Ts, payload.Exp)
	}
}
