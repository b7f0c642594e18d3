// Parameter validation: the character policies for outside text.
