"""The native source toolkit; each module here loads its compiled counterpart."""
