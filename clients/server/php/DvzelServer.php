<?php
// Session tokens and legacy parameters for a DvZelBroker page, made on the
// web application's server with PHP's own json and openssl extensions.
//
// A session token is P "." S: P the base64url (unpadded) compact JSON payload
// {"exp","origin","sid","ts"} (members in that order, non-ASCII kept as
// UTF-8), S the base64url RSASSA-PKCS1-v1_5 SHA-256 signature over the text
// of P. A legacy parameter is base64 of the UTF-8 text whose whole 16-byte
// blocks are each AES-128-encrypted on their own, the tail of 0 to 15 bytes
// left as it is.
//
// Every function throws a DvzelServerException that says what is wrong with
// its input, and nothing else for bad input.
declare(strict_types=1);

namespace Dvzel;

final class DvzelServerException extends \InvalidArgumentException
{
}

final class DvzelServer
{
    // A token lives five minutes unless the caller says otherwise.
    public const DEFAULT_LIFETIME_MS = 5 * 60 * 1000;
    // The broker decrypts a parameter into 260 bytes that keep a terminator.
    public const MAX_PARAM_BYTES = 259;

    private static function requireText(string $name, mixed $value): void
    {
        if (!is_string($value) || $value === '') {
            throw new DvzelServerException("$name must be a non-empty string");
        }
        if (!self::isUtf8($value)) {
            throw new DvzelServerException("$name must be UTF-8 text");
        }
    }

    // PCRE's UTF-8 mode refuses ill-formed text; mbstring is not needed.
    private static function isUtf8(string $text): bool
    {
        return preg_match('//u', $text) === 1;
    }

    private static function requireMillis(string $name, mixed $value): void
    {
        if (!is_int($value) || $value < 0) {
            throw new DvzelServerException("$name must be a whole number of milliseconds since 1970");
        }
    }

    private static function base64Url(string $bytes): string
    {
        return rtrim(strtr(base64_encode($bytes), '+/', '-_'), '=');
    }

    /** The payload text, byte for byte as the broker's own tools write it. */
    public static function tokenPayload(mixed $sid, mixed $origin, mixed $ts, mixed $exp): string
    {
        self::requireText('sid', $sid);
        self::requireText('origin', $origin);
        self::requireMillis('ts', $ts);
        self::requireMillis('exp', $exp);
        if ($exp <= $ts) {
            throw new DvzelServerException('exp must be after ts');
        }
        return json_encode(
            ['exp' => $exp, 'origin' => $origin, 'sid' => $sid, 'ts' => $ts],
            JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_LINE_TERMINATORS | JSON_THROW_ON_ERROR
        );
    }

    /**
     * A token for the session $sid, bound to the page origin $origin, signed
     * with the PEM private key $privateKeyPem (RSA). $ts defaults to now and
     * $exp to DEFAULT_LIFETIME_MS after $ts.
     */
    public static function signSessionToken(
        string $privateKeyPem,
        mixed $sid,
        mixed $origin,
        mixed $ts = null,
        mixed $exp = null
    ): string {
        $ts ??= (int) floor(microtime(true) * 1000);
        if ($exp === null && is_int($ts)) {
            $exp = $ts + self::DEFAULT_LIFETIME_MS;
        }
        $payload = self::tokenPayload($sid, $origin, $ts, $exp);
        $key = openssl_pkey_get_private($privateKeyPem);
        if ($key === false) {
            throw new DvzelServerException('not a PEM private key');
        }
        if ((openssl_pkey_get_details($key)['type'] ?? -1) !== OPENSSL_KEYTYPE_RSA) {
            throw new DvzelServerException('the signing key must be an RSA key');
        }
        $signedPart = self::base64Url($payload);
        if (!openssl_sign($signedPart, $signature, $key, OPENSSL_ALGO_SHA256)) {
            throw new DvzelServerException('signing failed: ' . (openssl_error_string() ?: 'unknown'));
        }
        return $signedPart . '.' . self::base64Url($signature);
    }

    /** The 16-byte key of a key file's text: 32 hex digits, white space around them allowed. */
    public static function parseParamKey(string $text): string
    {
        $digits = trim($text);
        if (preg_match('/^[0-9a-fA-F]{32}$/D', $digits) !== 1) {
            throw new DvzelServerException('a parameter key is 32 hex digits');
        }
        return hex2bin($digits);
    }

    /** $text as an encrypted legacy parameter, with the text of a key file. */
    public static function encryptLegacyParam(string $keyText, mixed $text): string
    {
        $key = self::parseParamKey($keyText);
        if (!is_string($text) || !self::isUtf8($text)) {
            throw new DvzelServerException('text must be UTF-8 text');
        }
        if (str_contains($text, "\0")) {
            throw new DvzelServerException('text must not hold a NUL: the broker would end it there');
        }
        $length = strlen($text);
        if ($length > self::MAX_PARAM_BYTES) {
            throw new DvzelServerException(
                "text is $length bytes; a legacy parameter holds at most " . self::MAX_PARAM_BYTES
            );
        }
        $whole = $length - $length % 16;
        $blocks = '';
        if ($whole > 0) {
            // OPENSSL_ZERO_PADDING: no padding at all, whole blocks only.
            $blocks = openssl_encrypt(
                substr($text, 0, $whole),
                'aes-128-ecb',
                $key,
                OPENSSL_RAW_DATA | OPENSSL_ZERO_PADDING
            );
            if ($blocks === false) {
                throw new DvzelServerException('encryption failed: ' . (openssl_error_string() ?: 'unknown'));
            }
        }
        return base64_encode($blocks . substr($text, $whole));
    }
}
